// The one place where scripts reach native commands. In a headless run the script host
// installs the global `invoke` (command name + one JSON object -> value, or a thrown
// Error carrying the command's message); in the desktop page the IPC bridge provides the
// same function. Tests install a fake backend with `setInvokeBackend`.

export type InvokeBackend = (command: string, args: unknown) => Promise<unknown>;

let backend: InvokeBackend | undefined;

export function setInvokeBackend(next: InvokeBackend | undefined): void {
  backend = next;
}

function currentBackend(): InvokeBackend {
  if (backend) return backend;
  const global = globalThis as { invoke?: InvokeBackend };
  if (typeof global.invoke === "function") return global.invoke;
  throw new Error("原生命令桥不可用");
}

// Calls a native command. Rejects with the command's own failure message.
export function invokeNative<T = unknown>(command: string, args: object = {}): Promise<T> {
  return currentBackend()(command, args) as Promise<T>;
}

// True when a native command bridge exists (the headless host or the desktop page).
export function hasInvokeBackend(): boolean {
  return backend !== undefined || typeof (globalThis as { invoke?: unknown }).invoke === "function";
}

// The headless router's answer for a command it does not serve. Callers that can do
// without an optional command (for example one the desktop offers but a headless run
// does not) recognise it with `isUnsupportedCommandError`.
export const UNSUPPORTED_COMMAND_MESSAGE = "原生运行时尚未接入该命令";

export function isUnsupportedCommandError(error: unknown): boolean {
  return error instanceof Error && error.message === UNSUPPORTED_COMMAND_MESSAGE;
}
