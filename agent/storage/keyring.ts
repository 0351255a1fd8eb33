// Provider API keys in the operating system's credential store, for the engine and the
// user interface. Every credential-store failure becomes a `KeyringError`, so callers can
// tell a failing credential store from a provider that simply has no key.

import { QWEN_CODING_PLAN_BASE_URL, QWEN_CODING_PLAN_KEY_PREFIX } from "../providers/providers";
import { hasInvokeBackend, invokeNative } from "../native/invoke";

export type KeyringOperation = "read" | "write" | "delete" | "list" | "verify";

const OPERATION_WORDS: Record<KeyringOperation, string> = {
  read: "读取",
  write: "保存",
  delete: "删除",
  list: "扫描",
  verify: "校验",
};

const DETAIL_LIMIT = 240;

function causeDetail(cause: unknown): string {
  let text = "";
  if (cause instanceof Error) text = typeof cause.message === "string" ? cause.message.trim() : "";
  else if (typeof cause === "string") text = cause.trim();
  return text === "" ? "系统凭据服务返回了未知错误" : text.slice(0, DETAIL_LIMIT);
}

function causeMessage(cause: unknown): string {
  return cause instanceof Error ? cause.message : String(cause);
}

export class KeyringError extends Error {
  readonly operation: KeyringOperation;
  readonly providerId: string | undefined;

  constructor(operation: KeyringOperation, providerId: string | undefined, cause: unknown) {
    super("系统凭据" + OPERATION_WORDS[operation] + "失败：" + causeDetail(cause));
    this.name = "KeyringError";
    this.operation = operation;
    this.providerId = providerId;
  }
}

function logFailure(command: string, cause: unknown): void {
  const c = (globalThis as { console?: { error?: (...args: unknown[]) => void } }).console;
  if (c && typeof c.error === "function") c.error(command + " failed:", causeMessage(cause));
}

export function isNativeRuntime(): boolean {
  return hasInvokeBackend();
}

export async function getApiKey(providerId: string): Promise<string> {
  if (!isNativeRuntime()) return "";
  try {
    const key = await invokeNative<unknown>("get_api_key", { providerId });
    return typeof key === "string" ? key : "";
  } catch (cause) {
    logFailure("get_api_key", cause);
    throw new KeyringError("read", providerId, cause);
  }
}

// Saves a key, or deletes the stored one when `key` is empty. A saved key is read back:
// a credential store that accepts a write but holds something else is a failure too.
export async function setApiKey(providerId: string, key: string): Promise<void> {
  if (key === "") {
    if (!isNativeRuntime()) return;
    try {
      await invokeNative("delete_api_key", { providerId });
    } catch (cause) {
      logFailure("delete_api_key", cause);
      throw new KeyringError("delete", providerId, cause);
    }
    return;
  }
  if (!isNativeRuntime()) throw new Error("API Key 只能在 Quelvarin 桌面版中保存");
  try {
    await invokeNative("set_api_key", { providerId, apiKey: key });
    const back = await getApiKey(providerId);
    if (back !== key) throw new KeyringError("verify", providerId, "保存后读回内容不一致");
  } catch (cause) {
    if (cause instanceof KeyringError) throw cause;
    logFailure("set_api_key", cause);
    throw new KeyringError("write", providerId, cause);
  }
}

export async function listConfiguredProviders(providerIds: string[]): Promise<string[]> {
  if (!isNativeRuntime()) return [];
  try {
    const answer = await invokeNative<unknown>("list_configured_providers", { providerIds });
    if (!Array.isArray(answer)) throw new Error("系统凭据服务返回格式无效");
    const ids: string[] = [];
    for (const item of answer as unknown[]) {
      const entry = item as { id?: unknown; has_key?: unknown } | null;
      if (entry && entry.has_key === true && typeof entry.id === "string") ids.push(entry.id);
    }
    return ids;
  } catch (cause) {
    logFailure("list_configured_providers", cause);
    throw new KeyringError("list", undefined, cause);
  }
}

export type BailianPlanKind = "coding";

export function getBailianPlanKind(key: string): BailianPlanKind | null {
  return key.trim().toLowerCase().startsWith(QWEN_CODING_PLAN_KEY_PREFIX) ? "coding" : null;
}

export function isBailianPlanKey(key: string): boolean {
  return getBailianPlanKind(key) !== null;
}

export function getBailianPlanBaseUrl(key: string): string {
  return getBailianPlanKind(key) === "coding" ? QWEN_CODING_PLAN_BASE_URL : "";
}
