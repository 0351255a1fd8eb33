import assert from "node:assert/strict";
import { test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { flushPersistentKv } from "../storage/persistentKv";
import { fingerprint } from "./processOutput";
import { PROCESS_REGISTRY_KEY, sessionId } from "./processRegistry";
import {
  getProcessOutputDelta,
  getProcessStatus,
  loadProcessRegistry,
  resizeProcess,
  startProcess,
  stopProcess,
  writeProcessInput,
} from "./processes";

const status = (over: Record<string, unknown> = {}) => ({
  id: "process-1",
  pid: 4242,
  running: true,
  exit_code: null,
  stdout: "",
  stderr: "",
  pty: false,
  rows: null,
  cols: null,
  ...over,
});

// One fake native side for the whole file: the module keeps its registry across calls,
// as it does for a whole program run.
const sent: [string, Record<string, unknown>][] = [];
let next: Record<string, unknown> = status();
const stored: string[] = [];
setInvokeBackend(async (command, args) => {
  const a = args as Record<string, unknown>;
  sent.push([command, a]);
  if (command === "persistent_kv_set") {
    if (a.key === PROCESS_REGISTRY_KEY) stored.push(String(a.value));
    return null;
  }
  if (command.startsWith("persistent_kv_")) return null;
  return next;
});

async function lastRegistry(): Promise<Record<string, unknown>[]> {
  await flushPersistentKv();
  return JSON.parse(stored[stored.length - 1]);
}

test("a process started for a workspace is registered and followed", async () => {
  const before = Date.now();
  const started = await startProcess("npm", ["run", "dev\n"], undefined, false, undefined, undefined, "/w");
  assert.deepEqual(started, status());
  assert.deepEqual(sent.filter(([c]) => c === "start_process"), [
    ["start_process", { cmd: "npm", args: ["run", "dev\n"], cwd: undefined, pty: false, rows: undefined, cols: undefined, workspacePath: "/w" }],
  ]);
  let [entry] = await lastRegistry();
  assert.ok((entry.startedAt as number) >= before);
  assert.deepEqual({ ...entry, startedAt: 0 }, {
    id: "process-1", pid: 4242, command: "npm run dev", cwd: "/w", workspacePath: "/w", pty: false,
    sessionId: sessionId(), startedAt: 0, status: "running",
  });
  assert.deepEqual(loadProcessRegistry(), { live: [entry], stale: [] });

  next = status({ running: false, exit_code: 3, stdout: "bye" });
  await getProcessStatus("process-1");
  [entry] = await lastRegistry();
  assert.equal(entry.status, "exited");
  assert.equal(entry.exitCode, 3);
  assert.ok(typeof entry.endedAt === "number");

  await stopProcess("process-1");
  [entry] = await lastRegistry();
  assert.equal(entry.status, "stopped");
  assert.deepEqual(loadProcessRegistry().live, []);
});

test("input, resize and output deltas", async () => {
  next = status({ stdout: "abcdef" });
  await writeProcessInput("process-1", "ls");
  await resizeProcess("pty-2", 30, 100);
  const mark = sent.length;
  await assert.rejects(getProcessOutputDelta("process-1", { stdoutLength: 524289, stderrLength: 0 }), {
    message: "stdout_length 必须为0–524288的整数",
  });
  assert.equal(sent.length, mark);
  const delta = await getProcessOutputDelta("process-1", {
    stdoutLength: 3, stderrLength: 0, stdoutFingerprint: fingerprint("abc"), stderrFingerprint: fingerprint(""),
  });
  assert.equal(delta.stdout, "def");
  assert.equal(delta.snapshot.stdout, "abcdef");
  const calls = sent.filter(([c]) => !c.startsWith("persistent_kv_"));
  assert.deepEqual(calls.slice(-3), [
    ["process_write_stdin", { processId: "process-1", input: "ls", appendNewline: true }],
    ["resize_process", { processId: "pty-2", rows: 30, cols: 100 }],
    ["process_status", { processId: "process-1" }],
  ]);
});
