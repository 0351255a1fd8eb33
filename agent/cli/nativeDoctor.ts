// `quelvarin doctor`: whether this machine's local configuration is ready for
// development work, without any model request and without reading a key.

import { invokeNative } from "../native/invoke";
import { getEffectiveProtocol } from "../providers/providerConfig";
import { AGENT_TOOL_DEFINITIONS, HEADLESS_READ_ONLY_TOOLS, HEADLESS_WRITE_TOOLS, isReadOnlyTool } from "../tools/definitions";
import { getRuntimeEnvironment, type RuntimeEnvironment } from "../workspace/workspace";
import { checkDevelopmentReadiness, type DevelopmentReadiness } from "./checkDevelopmentReadiness";
import { readModelPreferences } from "./modelPreferences";
import { initializeNativeCore } from "./nativeCore";

export const DOCTOR_NOTE =
  "自检只检查本地配置与凭据是否存在，不验证模型工具调用、网络可达性或项目命令；工具数量是配置白名单，不是原生桥接验收结果。";

export interface DoctorReport {
  environment: RuntimeEnvironment;
  readiness: DevelopmentReadiness;
  providerId: string | null;
  networkRequests: 0;
  note: string;
  exitCode: number;
}

// The tools a headless run of this write permission offers.
function headlessTools(allowWrite: boolean): string[] {
  return (allowWrite ? HEADLESS_WRITE_TOOLS : HEADLESS_READ_ONLY_TOOLS).slice();
}

// Asks only whether a credential exists; the key itself is never read. A credential
// store that cannot be reached holds no usable credential: the report says so (and the
// entry adds how to reach the store) instead of the check failing as a whole.
async function hasCredential(providerId: string): Promise<boolean> {
  if (providerId === "") return false;
  let answer: unknown;
  try {
    answer = await invokeNative<unknown>("list_configured_providers", { providerIds: [providerId] });
  } catch {
    return false;
  }
  if (!Array.isArray(answer)) return false;
  return answer.some((item) => {
    const entry = item as { id?: unknown; has_key?: unknown } | null;
    return !!entry && entry.id === providerId && entry.has_key === true;
  });
}

export async function nativeDoctor(workspace: string, allowWrite = false): Promise<DoctorReport> {
  await initializeNativeCore();
  const { providerId, model } = await readModelPreferences();
  const providerConfigured = await hasCredential(providerId);
  const environment = await getRuntimeEnvironment();
  const readiness = checkDevelopmentReadiness({
    workspacePath: workspace,
    mode: allowWrite ? "autoedit" : "plan",
    registeredTools: AGENT_TOOL_DEFINITIONS.map((tool) => tool.name),
    effectiveTools: headlessTools(allowWrite),
    isReadOnlyTool,
    filteredBy: "CLI 工具白名单（配置层）",
    providerConfigured,
    model,
    protocol: providerId === "" ? null : getEffectiveProtocol(providerId),
    pendingCount: 0,
  });
  return {
    environment,
    readiness,
    providerId: providerId === "" ? null : providerId,
    networkRequests: 0,
    note: DOCTOR_NOTE,
    exitCode: readiness.provider.configured ? 0 : 3,
  };
}
