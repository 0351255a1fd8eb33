// The process registry: which managed processes this program started, kept across
// restarts for audit only. An entry of an earlier run is never controlled again (its pid
// may belong to another program by now); it is shown for checking by hand. No output or
// input is ever stored, since either may hold credentials.
// Stored as a JSON array of at most 60 entries under "quelvarin.process-registry.v1".

import { persistentGetItem, persistentSetItem } from "../storage/persistentKv";
import { randomUuid } from "../tools/uuid";

export const PROCESS_REGISTRY_KEY = "quelvarin.process-registry.v1";
export const MAX_TEXT = 200;
export const MAX_REGISTRY_ENTRIES = 60;
const MAX_COMMAND_PART = 120;
const MAX_TIME = 8640000000000000;

export type ProcessRegistryStatus = "running" | "exited" | "stopped" | "unknown";

export interface ProcessRegistryEntry {
  id: string;
  pid: number;
  command: string;
  cwd: string;
  workspacePath: string;
  pty: boolean;
  sessionId: string;
  startedAt: number;
  status: ProcessRegistryStatus;
  endedAt?: number;
  exitCode?: number;
}

export interface ProcessRegistryReport {
  live: ProcessRegistryEntry[];
  stale: ProcessRegistryEntry[];
}

// Where the registry text lives; the persistent store unless a caller gives another.
export interface RegistryStore {
  get(): string | null;
  set(text: string): void;
}

export const persistentRegistryStore: RegistryStore = {
  get: () => persistentGetItem(PROCESS_REGISTRY_KEY),
  set: (text) => persistentSetItem(PROCESS_REGISTRY_KEY, text),
};

// The identity of this program run: one per load of the engine, made on first use so
// that loading the bundle never depends on a random source.
let runIdentity: string | undefined;
export function sessionId(): string {
  if (runIdentity === undefined) runIdentity = randomUuid();
  return runIdentity;
}

const STATUSES: ReadonlySet<string> = new Set(["running", "exited", "stopped", "unknown"]);

// Removes control characters and cuts to the limit; anything but text becomes "".
export function clean(value: unknown, limit = MAX_TEXT): string {
  if (typeof value !== "string") return "";
  return value.replace(/[\u0000-\u001f\u007f]/g, "").slice(0, limit);
}

function time(value: unknown): number | undefined {
  if (typeof value !== "number" || !Number.isFinite(value)) return undefined;
  return Math.min(Math.max(Math.trunc(value), 0), MAX_TIME);
}

function normalise(item: unknown): ProcessRegistryEntry | undefined {
  if (typeof item !== "object" || item === null || Array.isArray(item)) return undefined;
  const raw = item as Record<string, unknown>;
  const id = clean(raw.id, 64);
  const pid = typeof raw.pid === "number" && Number.isFinite(raw.pid) ? Math.trunc(raw.pid) : 0;
  const startedAt = time(raw.startedAt);
  const session = clean(raw.sessionId, 64);
  if (id === "" || pid <= 0 || startedAt === undefined || session === "") return undefined;
  const entry: ProcessRegistryEntry = {
    id,
    pid,
    command: clean(raw.command),
    cwd: clean(raw.cwd, 400),
    workspacePath: clean(raw.workspacePath, 400),
    pty: raw.pty === true,
    sessionId: session,
    startedAt,
    status: typeof raw.status === "string" && STATUSES.has(raw.status) ? (raw.status as ProcessRegistryStatus) : "unknown",
  };
  const endedAt = time(raw.endedAt);
  if (endedAt !== undefined && endedAt >= startedAt) entry.endedAt = endedAt;
  if (typeof raw.exitCode === "number" && Number.isInteger(raw.exitCode)) entry.exitCode = raw.exitCode;
  return entry;
}

// The stored registry as this run sees it. Unreadable contents read as empty.
export function readRegistry(
  currentSessionId: string = sessionId(),
  stored: string | null = persistentRegistryStore.get(),
): ProcessRegistryEntry[] {
  if (stored === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const entries: ProcessRegistryEntry[] = [];
  for (const item of parsed.slice(-MAX_REGISTRY_ENTRIES)) {
    const entry = normalise(item);
    if (!entry) continue;
    if (entry.status === "running" && entry.sessionId !== currentSessionId) {
      // Its run is gone, so nobody knows how it ended; no exit code is made up.
      entry.status = "unknown";
      if (entry.endedAt === undefined) entry.endedAt = entry.startedAt;
    }
    entries.push(entry);
  }
  return entries;
}

export function writeRegistry(entries: ProcessRegistryEntry[], store: RegistryStore = persistentRegistryStore): ProcessRegistryEntry[] {
  const kept = entries.slice(-MAX_REGISTRY_ENTRIES);
  try {
    store.set(JSON.stringify(kept));
  } catch {
    // The registry is an audit aid; a store that cannot take it changes nothing else.
  }
  return kept;
}

export function upsertRegistry(entries: ProcessRegistryEntry[], entry: ProcessRegistryEntry): ProcessRegistryEntry[] {
  const others = entries.filter((e) => !(e.id === entry.id && e.sessionId === entry.sessionId));
  return [...others, entry];
}

export function updateRegistryEntry(
  entries: ProcessRegistryEntry[],
  id: string,
  currentSessionId: string,
  patch: Partial<ProcessRegistryEntry>,
): ProcessRegistryEntry[] {
  return entries.map((e) => (e.id === id && e.sessionId === currentSessionId ? { ...e, ...patch } : e));
}

export function registryReport(entries: ProcessRegistryEntry[], currentSessionId: string = sessionId()): ProcessRegistryReport {
  return {
    live: entries.filter((e) => e.sessionId === currentSessionId && e.status === "running"),
    stale: entries.filter((e) => e.sessionId !== currentSessionId && e.status !== "exited" && e.status !== "stopped"),
  };
}

// One line naming the command for the registry; arguments are not quoted or rewritten.
export function describeCommand(command: unknown, args: unknown[] = []): string {
  const part = (value: unknown) =>
    (typeof value === "string" ? value : "").slice(0, MAX_COMMAND_PART).replace(/\s+/g, " ").trim();
  return [command, ...args]
    .map(part)
    .filter((p) => p !== "")
    .join(" ")
    .slice(0, MAX_TEXT);
}
