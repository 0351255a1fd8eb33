// The workspace's verification memory: failed checks and how they were resolved, kept
// across runs so that a later repair prompt can point at the files that fixed the same
// check before. Hints are only leads; the model must still read the current code.
import { persistentGetItem, updatePersistentItem } from "../storage/persistentKv";
import { isPlainObject } from "../tools/types";
import { normalizeWorkspacePath } from "../loop/workspacePath";

export const VERIFICATION_MEMORY_KEY = "quelvarin.verification-memory.v1";
const MAX_WORKSPACES = 12;
const MAX_ENTRIES = 24;
const MAX_RESOLUTION_FILES = 8;
const MAX_HINTS = 3;

export interface MemoryCheck {
  command: string;
  attempts: number;
  failedTests: string[];
  diagnosticPreview: string[];
}

export interface VerificationHint {
  command: string;
  failedTests: string[];
  diagnostics: string[];
  resolutionFiles: string[];
  attempts: number;
  resolvedAt: number;
}

interface MemoryEntry extends VerificationHint {
  recordedAt: number;
  resolved: boolean;
}

interface MemoryWorkspace {
  workspace: string;
  entries: MemoryEntry[];
  updatedAt: number;
}

function readAll(raw: string | null): MemoryWorkspace[] {
  if (raw === null) return [];
  try {
    const parsed = JSON.parse(raw) as unknown;
    const list = isPlainObject(parsed) && Array.isArray(parsed.workspaces) ? parsed.workspaces : [];
    return list.filter((item): item is MemoryWorkspace => isPlainObject(item) && typeof item.workspace === "string" && Array.isArray(item.entries));
  } catch {
    // A damaged record is replaced by the next write rather than failing the run.
    return [];
  }
}

// The file part of a diagnostic line ("path:line message").
function diagnosticFile(line: string): string {
  const file = line.split(" ")[0];
  return file.replace(/:\d+$/, "");
}

function update(workspacePath: string | undefined, change: (entries: MemoryEntry[]) => void): void {
  if (typeof workspacePath !== "string" || workspacePath.trim() === "") return;
  const key = normalizeWorkspacePath(workspacePath);
  try {
    updatePersistentItem(VERIFICATION_MEMORY_KEY, (raw) => {
      const all = readAll(raw);
      let own = all.find((item) => item.workspace === key);
      if (!own) {
        own = { workspace: key, entries: [], updatedAt: 0 };
        all.push(own);
      }
      change(own.entries);
      own.entries = own.entries.slice(-MAX_ENTRIES);
      own.updatedAt = Date.now();
      all.sort((a, b) => a.updatedAt - b.updatedAt);
      return JSON.stringify({ version: 1, workspaces: all.slice(-MAX_WORKSPACES) });
    });
  } catch {
    // The memory only adds hints; a store that cannot be written loses a hint, not the run.
  }
}

export function recordVerificationFailure(workspacePath: string | undefined, check: MemoryCheck): void {
  if (check.command === "") return;
  update(workspacePath, (entries) => {
    entries.push({
      command: check.command,
      failedTests: check.failedTests.slice(0, 8),
      diagnostics: check.diagnosticPreview.map(diagnosticFile).filter((file) => file !== "未知文件").slice(0, 8),
      resolutionFiles: [],
      attempts: check.attempts,
      resolvedAt: 0,
      recordedAt: Date.now(),
      resolved: false,
    });
  });
}

export function recordVerificationSuccess(workspacePath: string | undefined, check: MemoryCheck, changedFiles: string[]): void {
  if (check.command === "") return;
  update(workspacePath, (entries) => {
    for (let i = entries.length - 1; i >= 0; i--) {
      const entry = entries[i];
      if (entry.resolved || entry.command !== check.command) continue;
      entry.resolved = true;
      entry.resolvedAt = Date.now();
      entry.attempts = Math.max(entry.attempts, check.attempts);
      entry.resolutionFiles = changedFiles.slice(0, MAX_RESOLUTION_FILES);
      return;
    }
  });
}

// The last resolved entries that share the command, a failed test or a diagnostic file
// with the snapshot, newest first.
export function findVerificationHints(
  workspacePath: string | undefined,
  snapshot: { command?: unknown; failedTests?: unknown; diagnosticPreview?: unknown } | undefined,
): VerificationHint[] {
  if (!snapshot || typeof workspacePath !== "string" || workspacePath.trim() === "") return [];
  let all: MemoryWorkspace[];
  try {
    all = readAll(persistentGetItem(VERIFICATION_MEMORY_KEY));
  } catch {
    return [];
  }
  const own = all.find((item) => item.workspace === normalizeWorkspacePath(workspacePath));
  if (!own) return [];
  const tests = Array.isArray(snapshot.failedTests) ? snapshot.failedTests : [];
  const files = (Array.isArray(snapshot.diagnosticPreview) ? snapshot.diagnosticPreview : [])
    .filter((line): line is string => typeof line === "string")
    .map(diagnosticFile);
  const hints: VerificationHint[] = [];
  for (let i = own.entries.length - 1; i >= 0 && hints.length < MAX_HINTS; i--) {
    const entry = own.entries[i];
    if (!entry.resolved) continue;
    const shares =
      entry.command === snapshot.command ||
      entry.failedTests.some((test) => tests.indexOf(test) >= 0) ||
      entry.diagnostics.some((file) => files.indexOf(file) >= 0);
    if (!shares) continue;
    hints.push({
      command: entry.command,
      failedTests: entry.failedTests.slice(),
      diagnostics: entry.diagnostics.slice(),
      resolutionFiles: entry.resolutionFiles.slice(),
      attempts: entry.attempts,
      resolvedAt: entry.resolvedAt,
    });
  }
  return hints;
}
