// Secrets that users type into the agent settings (remote MCP request headers, stdio MCP
// environment values, HTTP hook headers) are moved out of the settings record into the
// credential store before the record reaches the disk; the record keeps "" in their
// place. This module knows where each of them lives; the store bridge calls
// `protectSettingsSecrets` on every write of the record and the settings reader overlays
// what `loadSettingsSecrets` fetched back.

import { isUnsupportedCommandError } from "../native/invoke";

export const AGENT_SETTINGS_KEY = "quelvarin.agent-settings.v1";

export type Invoke = (command: string, args: object) => Promise<unknown>;

type Entry = Record<string, unknown>;

interface SecretKind {
  list: "mcpServers" | "hooks";
  member: string;
  applies: (entry: Entry) => boolean;
  set: string;
  get: string;
  idArg: string;
  valueArg: string;
  mismatch: string;
  // Whether the settings reader supplies the secret again; remote MCP headers are read
  // by the MCP client itself when it connects.
  overlay: boolean;
}

// Credential entries: `mcp.headers.<id>`, `mcp.env.<id>`, `hook.headers.<id>`.
export const SECRET_KINDS: readonly SecretKind[] = [
  {
    list: "mcpServers",
    member: "headers",
    applies: (e) => e.transport !== "stdio",
    set: "set_mcp_headers",
    get: "get_mcp_headers",
    idArg: "serverId",
    valueArg: "headers",
    mismatch: "旧请求头读回校验失败",
    overlay: false,
  },
  {
    list: "mcpServers",
    member: "env",
    applies: (e) => e.transport === "stdio",
    set: "set_mcp_env",
    get: "get_mcp_env",
    idArg: "serverId",
    valueArg: "env",
    mismatch: "旧环境变量读回校验失败",
    overlay: true,
  },
  {
    list: "hooks",
    member: "httpHeaders",
    applies: () => true,
    set: "set_hook_headers",
    get: "get_hook_headers",
    idArg: "hookId",
    valueArg: "headers",
    mismatch: "旧请求头读回校验失败",
    overlay: true,
  },
];

function isEntry(value: unknown): value is Entry {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function entriesOf(record: unknown, list: string): Entry[] {
  if (!isEntry(record)) return [];
  const items = record[list];
  return Array.isArray(items) ? items.filter(isEntry) : [];
}

function inlineSecret(entry: Entry, kind: SecretKind): string | undefined {
  const value = entry[kind.member];
  if (typeof value !== "string" || value === "" || typeof entry.id !== "string") return undefined;
  return kind.applies(entry) ? value : undefined;
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Whether a settings text still carries a secret inline (so a write should move it).
export function hasInlineSecrets(text: string): boolean {
  const record = parse(text);
  return SECRET_KINDS.some((kind) => entriesOf(record, kind.list).some((e) => inlineSecret(e, kind) !== undefined));
}

// Moves every inline secret of a settings text into the credential store, reading each
// back before its field is emptied, and answers the text to store (the input itself when
// nothing moved). A kind whose commands this runtime lacks (the headless router offers
// no credential writes) is skipped and remembered in `unavailable`, so the secret stays
// where it is until a runtime that can move it writes the record. Any other failure is
// thrown and leaves the caller's text untouched.
export async function protectSettingsSecrets(text: string, invoke: Invoke, unavailable: Set<string>): Promise<string> {
  const record = parse(text);
  if (!isEntry(record)) return text;
  let changed = false;
  for (const kind of SECRET_KINDS) {
    if (unavailable.has(kind.set)) continue;
    for (const entry of entriesOf(record, kind.list)) {
      const secret = inlineSecret(entry, kind);
      if (secret === undefined) continue;
      try {
        await invoke(kind.set, { [kind.idArg]: entry.id, [kind.valueArg]: secret });
      } catch (error) {
        if (!isUnsupportedCommandError(error)) throw error;
        unavailable.add(kind.set);
        break;
      }
      const back = await invoke(kind.get, { [kind.idArg]: entry.id });
      if (back !== secret) throw new Error(kind.mismatch);
      entry[kind.member] = "";
      changed = true;
    }
  }
  return changed ? JSON.stringify(record) : text;
}

// Secrets kept out of the record, by kind and entry id, as `loadSettingsSecrets` found them.
export type SettingsSecrets = Map<string, string>;

function secretSlot(kind: SecretKind, id: string): string {
  return `${kind.list}.${kind.member}.${id}`;
}

// Fetches the moved-out secrets of every entry whose field the record holds empty. Entries
// the runtime cannot read (command missing) or whose read fails stay empty: reading the
// settings never fails.
export async function loadSettingsSecrets(record: unknown, invoke: Invoke): Promise<SettingsSecrets> {
  const found: SettingsSecrets = new Map();
  for (const kind of SECRET_KINDS) {
    if (!kind.overlay) continue;
    for (const entry of entriesOf(record, kind.list)) {
      if (typeof entry.id !== "string" || !kind.applies(entry) || (entry[kind.member] ?? "") !== "") continue;
      try {
        const value = await invoke(kind.get, { [kind.idArg]: entry.id });
        if (typeof value === "string" && value !== "") found.set(secretSlot(kind, entry.id), value);
      } catch (error) {
        if (isUnsupportedCommandError(error)) break;
      }
    }
  }
  return found;
}

// Puts loaded secrets back into the (already normalised) entries whose field is empty.
export function overlaySettingsSecrets(record: Entry, secrets: SettingsSecrets): void {
  for (const kind of SECRET_KINDS) {
    if (!kind.overlay) continue;
    for (const entry of entriesOf(record, kind.list)) {
      if (typeof entry.id !== "string" || !kind.applies(entry) || entry[kind.member] !== "") continue;
      const value = secrets.get(secretSlot(kind, entry.id));
      if (value !== undefined) entry[kind.member] = value;
    }
  }
}

// After the user saved the record: remembers what each entry now holds, and deletes the
// stored secret of every entry the user cleared (an empty field alone cannot tell a
// cleared secret from one that was moved out).
export async function rememberSettingsSecrets(record: unknown, secrets: SettingsSecrets, invoke: Invoke): Promise<void> {
  for (const kind of SECRET_KINDS) {
    if (!kind.overlay) continue;
    for (const entry of entriesOf(record, kind.list)) {
      if (typeof entry.id !== "string" || !kind.applies(entry)) continue;
      const slot = secretSlot(kind, entry.id);
      const value = typeof entry[kind.member] === "string" ? (entry[kind.member] as string) : "";
      if (value !== "") {
        secrets.set(slot, value);
      } else if (secrets.has(slot)) {
        try {
          await invoke(kind.set, { [kind.idArg]: entry.id, [kind.valueArg]: "" });
        } catch (error) {
          if (!isUnsupportedCommandError(error)) throw error;
        }
        secrets.delete(slot);
      }
    }
  }
}
