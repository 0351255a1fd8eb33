// The desktop framework's script bridge as the engine sees it. The desktop page defines
// two globals: the public namespace (`core.invoke`, the per-call `Channel` class and the
// page's HTTP client `http.fetch`) and the private object (`invoke`). A headless run's
// environment prelude defines both with forwarders to the host's `invoke`, so the engine's
// desktop calls reach the native router unchanged. Everything that needs to know which
// bridge exists asks here.

export const BRIDGE_NAMESPACE_GLOBAL = "__QUELVARIN_BRIDGE__";
export const BRIDGE_INTERNALS_GLOBAL = "__QUELVARIN_BRIDGE_INTERNALS__";

// A per-call channel: the native side posts JSON messages, delivered in order.
export interface DesktopChannel<T = unknown> {
  onmessage: ((message: T) => void) | null;
}

// Extra options of the page's HTTP client on top of a fetch request record.
export interface DesktopHttpInit extends RequestInit {
  maxRedirections?: number;
  connectTimeout?: number;
}

export interface DesktopBridgeNamespace {
  core?: {
    invoke?: (command: string, args?: unknown) => Promise<unknown>;
    Channel?: new () => DesktopChannel;
  };
  http?: { fetch?: (input: string, init?: DesktopHttpInit) => Promise<Response> };
}

export interface DesktopBridgeInternals {
  invoke?: (command: string, args?: unknown) => Promise<unknown>;
}

type BridgeGlobals = {
  [BRIDGE_NAMESPACE_GLOBAL]?: DesktopBridgeNamespace;
  [BRIDGE_INTERNALS_GLOBAL]?: DesktopBridgeInternals;
  __QUELVARIN_HEADLESS__?: unknown;
  __QUELVARIN_TEST__?: unknown;
};

function globals(): BridgeGlobals {
  return globalThis as unknown as BridgeGlobals;
}

export function bridgeNamespace(): DesktopBridgeNamespace | undefined {
  const value = globals()[BRIDGE_NAMESPACE_GLOBAL];
  return value && typeof value === "object" ? value : undefined;
}

export function bridgeInternals(): DesktopBridgeInternals | undefined {
  const value = globals()[BRIDGE_INTERNALS_GLOBAL];
  return value && typeof value === "object" ? value : undefined;
}

// True when the page has the framework's script bridge (its public or its private invoke).
export function hasDesktopBridge(): boolean {
  return (
    typeof bridgeNamespace()?.core?.invoke === "function" ||
    typeof bridgeInternals()?.invoke === "function"
  );
}

export function isHeadlessPage(): boolean {
  return Boolean(globals().__QUELVARIN_HEADLESS__);
}

// Set by no part of the program; tests use it to pick the page's own fetch and the
// one-shot curl command.
export function isTestPage(): boolean {
  return Boolean(globals().__QUELVARIN_TEST__);
}

export const BRIDGE_MISSING_MESSAGE = "桌面脚本桥不可用";

// Invokes a command through the framework bridge (the path of commands that take a
// channel argument). Rejections always arrive as Error objects.
export async function invokeDesktop<T = unknown>(command: string, args: object = {}): Promise<T> {
  const ns = bridgeNamespace()?.core?.invoke;
  const internal = bridgeInternals()?.invoke;
  const call = typeof ns === "function" ? ns : typeof internal === "function" ? internal : undefined;
  if (!call) throw new Error(BRIDGE_MISSING_MESSAGE);
  try {
    return (await call(command, args)) as T;
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}
