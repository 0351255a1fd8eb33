// The engine's and the user interface's client of managed processes: start, poll, feed,
// resize and stop them through the native process commands, keep the process registry of
// this run up to date, and read output as deltas.
// Script thread only; the registry is loaded on first use and kept in memory.

import { invokeNative } from "../native/invoke";
import { randomUuid } from "../tools/uuid";
import { type ProcessOutputCursor, type ProcessOutputDelta, processOutputDelta, validateProcessOutputCursor } from "./processOutput";
import {
  type ProcessRegistryEntry,
  type ProcessRegistryReport,
  describeCommand,
  readRegistry,
  registryReport,
  sessionId,
  updateRegistryEntry,
  upsertRegistry,
  writeRegistry,
} from "./processRegistry";

export interface ProcessStatus {
  id: string;
  pid: number;
  running: boolean;
  exit_code: number | null;
  stdout: string;
  stderr: string;
  pty: boolean;
  rows: number | null;
  cols: number | null;
}

interface ProcessHandle {
  id: string;
  pid: number;
  workspace: string;
}

// Handles of processes started with a workspace, in memory only: what this run may
// still control, as opposed to the registry's audit record.
const handles = new Map<string, ProcessHandle>();
const handleOfId = new Map<string, string>();
let registry: ProcessRegistryEntry[] | undefined;

function loadedRegistry(): ProcessRegistryEntry[] {
  if (registry === undefined) registry = readRegistry(sessionId());
  return registry;
}

function store(next: ProcessRegistryEntry[]): void {
  registry = writeRegistry(next);
}

function isStatus(value: unknown): value is ProcessStatus {
  if (typeof value !== "object" || value === null) return false;
  const s = value as { id?: unknown; pid?: unknown };
  return typeof s.id === "string" && typeof s.pid === "number" && Number.isInteger(s.pid);
}

function register(status: ProcessStatus, command: string, cwd: string, workspacePath: string, pty: boolean): void {
  const entry: ProcessRegistryEntry = {
    id: status.id,
    pid: status.pid,
    command,
    cwd,
    workspacePath,
    pty,
    sessionId: sessionId(),
    startedAt: Date.now(),
    status: status.running ? "running" : "exited",
  };
  if (typeof status.exit_code === "number") entry.exitCode = status.exit_code;
  store(upsertRegistry(loadedRegistry(), entry));
}

// Brings this run's entry in line with a snapshot; nothing before the registry is loaded.
function reconcile(status: unknown): void {
  if (registry === undefined || !isStatus(status)) return;
  const entry = registry.find((e) => e.id === status.id && e.sessionId === sessionId());
  if (!entry) return;
  const now: ProcessRegistryEntry["status"] = status.running ? "running" : "exited";
  const code = typeof status.exit_code === "number" ? status.exit_code : undefined;
  if (entry.status === now && entry.exitCode === code) return;
  const patch: Partial<ProcessRegistryEntry> = { status: now, exitCode: code };
  patch.endedAt = now === "exited" ? (entry.endedAt ?? Date.now()) : undefined;
  const next = updateRegistryEntry(registry, status.id, sessionId(), patch).map((e) => {
    // Absent members stay absent in the stored JSON.
    const copy = { ...e };
    if (copy.endedAt === undefined) delete copy.endedAt;
    if (copy.exitCode === undefined) delete copy.exitCode;
    return copy;
  });
  store(next);
}

export async function startProcess(
  cmd: string,
  args: string[] = [],
  cwd?: string,
  pty = false,
  rows?: number,
  cols?: number,
  workspacePath?: string,
): Promise<ProcessStatus> {
  const status = await invokeNative<ProcessStatus>("start_process", { cmd, args, cwd, pty, rows, cols, workspacePath });
  if (workspacePath !== undefined && isStatus(status)) {
    const handle = randomUuid();
    handles.set(handle, { id: status.id, pid: status.pid, workspace: workspacePath });
    handleOfId.set(status.id, handle);
    register(status, describeCommand(cmd, args), cwd ?? workspacePath, workspacePath, pty);
  }
  return status;
}

export async function getProcessStatus(processId: string): Promise<ProcessStatus> {
  const status = await invokeNative<ProcessStatus>("process_status", { processId });
  reconcile(status);
  return status;
}

export async function getProcessOutputDelta(
  processId: string,
  previous?: ProcessOutputCursor,
): Promise<ProcessOutputDelta & { snapshot: ProcessStatus }> {
  validateProcessOutputCursor(previous);
  const snapshot = await getProcessStatus(processId);
  return { ...processOutputDelta(snapshot, previous), snapshot };
}

export async function stopProcess(processId: string): Promise<ProcessStatus> {
  const status = await invokeNative<ProcessStatus>("stop_process", { processId });
  reconcile(status);
  if (registry !== undefined) store(updateRegistryEntry(registry, processId, sessionId(), { status: "stopped", endedAt: Date.now() }));
  return status;
}

export async function writeProcessInput(processId: string, input: string, appendNewline = true): Promise<ProcessStatus> {
  const status = await invokeNative<ProcessStatus>("process_write_stdin", { processId, input, appendNewline });
  reconcile(status);
  return status;
}

export async function resizeProcess(processId: string, rows: number, cols: number): Promise<ProcessStatus> {
  const status = await invokeNative<ProcessStatus>("resize_process", { processId, rows, cols });
  reconcile(status);
  return status;
}

export function loadProcessRegistry(): ProcessRegistryReport {
  registry = readRegistry(sessionId());
  return registryReport(registry, sessionId());
}
