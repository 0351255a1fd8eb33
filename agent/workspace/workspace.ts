// The runtime environment of the machine the native side runs on.
import { invokeNative } from "../native/invoke";

export interface RuntimeEnvironment {
  os: string;
  arch: string;
  structured_argv: unknown;
  [key: string]: unknown;
}

export function getRuntimeEnvironment(): Promise<RuntimeEnvironment> {
  return invokeNative<RuntimeEnvironment>("get_runtime_environment", {});
}
