import { setInvokeBackend } from "../../native/invoke";

// An in-memory stand-in for the native store and credential commands, for unit tests
// under node. It keeps the commands' observable rules: the key checks and their messages,
// values over 8 MiB refused, listing in byte order, compare-exchange writing the marker
// before the value, the reserved provider-key namespace, and the credential entries.
// Every command settles on a later turn of the event loop, so calls of several module
// instances interleave as they would between processes.

const MAX_VALUE_BYTES = 8 * 1024 * 1024;

function byteLength(text: string): number {
  return Buffer.byteLength(text, "utf8");
}

function validateKey(key: unknown): string {
  if (typeof key !== "string") throw new Error("命令参数 key 必须是字符串");
  if (key.length === 0 || key.length > 160) throw new Error("存储键无效");
  if (!key.startsWith("quelvarin.") || key.startsWith("quelvarin.key.")) {
    throw new Error("只允许保存 Quelvarin 应用键");
  }
  if (!/^[A-Za-z0-9._-]+$/.test(key)) throw new Error("存储键包含非法字符");
  return key;
}

function checkValue(value: string): void {
  if (byteLength(value) > MAX_VALUE_BYTES) throw new Error("存储内容超过 8 MiB 安全上限");
}

function optionalString(args: Record<string, unknown>, name: string): string | null {
  if (!(name in args) || (args[name] !== null && typeof args[name] !== "string")) {
    throw new Error("命令参数 " + name + " 必须是字符串或 null");
  }
  return args[name] as string | null;
}

function marker(key: string): string {
  return "quelvarin.kv-migrated." + key.slice(10);
}

function serverId(args: Record<string, unknown>, name = "serverId"): string {
  const id = args[name];
  if (typeof id !== "string" || !/^[A-Za-z0-9_-]{1,128}$/.test(id)) throw new Error("MCP Server ID 无效");
  return id;
}

export interface FakeNativeOptions {
  // Commands the runtime does not serve (the headless router lacks credential writes).
  missing?: string[];
  // Commands that fail with this message, by name.
  failing?: Record<string, string>;
}

export class FakeNative {
  readonly kv = new Map<string, string>();
  // Legacy provider-key files still lying in the store folder, by provider id.
  readonly legacyKeys = new Map<string, string>();
  readonly credentials = new Map<string, string>();
  readonly calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  missing: Set<string>;
  failing: Record<string, string>;

  constructor(options: FakeNativeOptions = {}) {
    this.missing = new Set(options.missing ?? []);
    this.failing = { ...(options.failing ?? {}) };
  }

  // The backend to install with `setInvokeBackend`.
  readonly backend = async (command: string, rawArgs: unknown): Promise<unknown> => {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    this.calls.push({ command, args });
    await new Promise((resolve) => setImmediate(resolve));
    if (this.missing.has(command)) throw new Error("原生运行时尚未接入该命令");
    const failure = this.failing[command];
    if (failure !== undefined) throw new Error(failure);
    return this.run(command, args);
  };

  callsOf(command: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  private run(command: string, args: Record<string, unknown>): unknown {
    switch (command) {
      case "persistent_kv_get":
        return this.kv.get(validateKey(args.key)) ?? null;
      case "persistent_kv_set": {
        const key = validateKey(args.key);
        if (typeof args.value !== "string") throw new Error("命令参数 value 必须是字符串");
        checkValue(args.value);
        this.kv.set(key, args.value);
        return null;
      }
      case "persistent_kv_remove":
        this.kv.delete(validateKey(args.key));
        return null;
      case "persistent_kv_list":
        return Array.from(this.kv.entries())
          .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
          .map(([key, value]) => ({ key, value }));
      case "persistent_kv_compare_exchange": {
        const key = validateKey(args.key);
        const expected = optionalString(args, "expected");
        const value = optionalString(args, "value");
        if (value !== null) checkValue(value);
        const markerKey = validateKey(marker(key));
        const current = this.kv.get(key) ?? null;
        if (current !== expected) return { swapped: false, currentValue: current };
        this.kv.set(markerKey, value === null ? "removed" : "done");
        if (value === null) this.kv.delete(key);
        else this.kv.set(key, value);
        return { swapped: true, currentValue: value };
      }
      case "persistent_kv_migrate_secrets": {
        let moved = 0;
        for (const [provider, key] of Array.from(this.legacyKeys.entries())) {
          const stored = this.credentials.get(provider);
          if (stored !== undefined && stored !== "" && stored !== key) {
            throw new Error("旧凭据与系统凭据不同，已保留原数据等待处理");
          }
          if (key === "") throw new Error("API Key 不能为空");
          this.credentials.set(provider, key);
          this.legacyKeys.delete(provider);
          moved++;
        }
        return moved;
      }
      case "get_api_key":
        return this.credentials.get(String(args.providerId)) ?? null;
      case "set_api_key":
        if (typeof args.apiKey !== "string" || args.apiKey === "") throw new Error("API Key 不能为空");
        this.credentials.set(String(args.providerId), args.apiKey);
        return null;
      case "delete_api_key":
        this.credentials.delete(String(args.providerId));
        return null;
      case "list_configured_providers":
        return (args.providerIds as string[]).map((id) => ({
          id,
          has_key: /\S/u.test(this.credentials.get(id) ?? ""),
        }));
      default:
        return this.credential(command, args);
    }
  }

  private credential(command: string, args: Record<string, unknown>): unknown {
    const entries: Record<string, [string, string, string]> = {
      mcp_headers: ["mcp.headers.", "serverId", "headers"],
      mcp_env: ["mcp.env.", "serverId", "env"],
      hook_headers: ["hook.headers.", "hookId", "headers"],
    };
    const match = /^(set|get|delete)_(mcp_headers|mcp_env|hook_headers)$/.exec(command);
    if (!match) throw new Error("原生运行时尚未接入该命令");
    const [prefix, idArg, valueArg] = entries[match[2] as string] as [string, string, string];
    const name = prefix + serverId(args, idArg);
    if (match[1] === "get") return this.credentials.get(name) ?? null;
    const value = args[valueArg];
    if (match[1] === "delete" || value === "") this.credentials.delete(name);
    else this.credentials.set(name, String(value));
    return null;
  }
}

// A page storage restricted to the program's own keys, like the headless environment's.
export class FakeStorage {
  readonly map = new Map<string, string>();
  failWrites = false;

  private check(key: string): string {
    const k = String(key);
    if (!k.startsWith("quelvarin.") || k.startsWith("quelvarin.key.")) {
      throw new Error("敏感凭据只能保存到系统凭据库");
    }
    return k;
  }

  getItem(key: string): string | null {
    return this.map.get(this.check(key)) ?? null;
  }

  setItem(key: string, value: string): void {
    const k = this.check(key);
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.map.set(k, String(value));
  }

  removeItem(key: string): void {
    this.map.delete(this.check(key));
  }

  clear(): void {
    this.map.clear();
  }
}

// Puts the page's shared store bridge on a fake host: a fresh page storage, the fake
// native commands, and a hydrated mirror. Answers a helper that changes a stored value
// behind the bridge's back and lets the bridge read it again (as another window would).
export async function useFakeHost(
  native: FakeNative,
  bridge: { hydrate: () => Promise<void>; read: (key: string) => Promise<unknown> },
): Promise<(key: string, value: string | undefined) => Promise<void>> {
  (globalThis as { localStorage?: unknown }).localStorage = new FakeStorage();
  console.warn = () => undefined;
  setInvokeBackend(native.backend);
  await bridge.hydrate();
  return async (key, value) => {
    if (value === undefined) native.kv.delete(key);
    else native.kv.set(key, value);
    await bridge.read(key);
  };
}
