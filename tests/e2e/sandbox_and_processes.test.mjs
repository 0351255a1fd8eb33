// The confined shell commands (through a script run's command host and through the
// desktop's switch) and the managed processes with their terminals, driven through
// qv-probe as separate processes.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { isolatedEnv, probe, scratch } from "./helpers.mjs";

function lines(args, requests, { env = isolatedEnv() } = {}) {
  const input = requests.map((l) => JSON.stringify(l)).join("\n") + "\n";
  const res = probe(args, { env, input });
  assert.equal(res.status, 0, res.stdout + res.stderr);
  return { replies: JSON.parse(res.stdout), stderr: res.stderr };
}
const host = (ws, requests, opts) => lines(["host", "--ws", ws, "--write", "--sandbox"], requests, opts).replies;
const desktop = (ws, requests, opts) => lines(["process", "--ws", ws], requests, opts);

const status = desktop(scratch(), [["command_sandbox_status", {}]]).replies[0].value;
// A machine that cannot confine skips the confined checks and says why; it never passes
// them as if confined.
const noSandbox = status.available ? false : `command sandbox unavailable here: ${status.reason}`;
if (noSandbox) console.log(noSandbox);

test("the sandbox reports itself and its switch", () => {
  assert.deepEqual(Object.keys(status).sort(), ["available", "capability_note", "enabled", "failure_policy", "reason"]);
  assert.equal(status.capability_note, "沙箱限制命令写入工作区之外的位置，并阻止权限提升；不隔离网络访问，不阻止读取用户可读文件。");
  assert.equal(status.failure_policy, "refuse");
  assert.equal(status.enabled, false);
  const { replies, stderr } = desktop(scratch(), [
    ["command_sandbox_set_enabled", { enabled: false }],
    ["sandbox_default", {}],
  ]);
  assert.deepEqual(replies[0], { value: { enabled: false, applied: true, reason: null } });
  assert.equal(replies[1].value, status.available);
  assert.equal(stderr, `[quelvarin] 命令沙箱默认状态：${status.available ? "已开启" : "不可用，已关闭"}\n`);
});

test("a confined command writes only beneath its own folder", { skip: noSandbox }, () => {
  const ws = scratch();
  fs.mkdirSync(path.join(ws, "sub"));
  const env = isolatedEnv();
  const replies = host(ws, [
    ["exec_command", { cmd: "touch ../outside", args: [], cwd: "sub" }],
    ["exec_command", { cmd: "touch inside", args: [], cwd: "sub" }],
    ["exec_command", { cmd: 'touch "$HOME/written"', args: [], cwd: "sub" }],
  ], { env });
  assert.equal(replies[0].value.success, false);
  assert.match(replies[0].value.stderr, /Permission denied/);
  assert.equal(fs.existsSync(path.join(ws, "outside")), false);
  assert.deepEqual(replies[1].value, { success: true, cancelled: false, stdout: "", stderr: "", exit_code: 0 });
  assert.equal(fs.existsSync(path.join(ws, "sub", "inside")), true);
  assert.equal(replies[2].value.success, false);
  assert.equal(fs.existsSync(path.join(env.HOME, "written")), false);
});

test("a confined command that fails silently gets the host's diagnosis", { skip: noSandbox }, () => {
  const [reply] = host(scratch(), [["exec_command", { cmd: "exit 5", args: [] }]]);
  assert.deepEqual(reply.value, {
    success: false,
    cancelled: false,
    stdout: "",
    stderr: "[Quelvarin 宿主诊断] 受限进程退出码 5，未产生标准输出或错误输出；原因未确定，未自动改为普通权限执行。",
    exit_code: 5,
  });
});

test("the desktop switch sends exec_command into the sandbox", { skip: noSandbox }, () => {
  const ws = scratch();
  fs.mkdirSync(path.join(ws, "sub"));
  const request = (name) => ["exec_command", { cmd: `touch ../${name}`, args: [], cwd: "sub", trackWorkspaceChanges: false }];
  const { replies } = desktop(ws, [
    request("plain"),
    ["command_sandbox_set_enabled", { enabled: true }],
    request("confined"),
  ]);
  assert.equal(replies[0].value.success, true);
  assert.equal(fs.existsSync(path.join(ws, "plain")), true);
  assert.deepEqual(replies[1], { value: { enabled: true, applied: true, reason: null } });
  assert.equal(replies[2].value.success, false);
  assert.equal(fs.existsSync(path.join(ws, "confined")), false);
});

test("managed processes: ids, the terminal size clamp and the input limit", () => {
  const { replies } = desktop(scratch(), [
    ["start_process", { cmd: "cat", args: [], pty: false }],
    ["start_process", { cmd: "sh", args: ["-c", "stty size; echo END"], pty: true, rows: 1, cols: 5000 }],
    ["until", { processId: "pty-2", stdoutIncludes: "END", exited: true }],
    ["process_write_stdin", { processId: "process-1", input: "x".repeat(65537), appendNewline: false }],
    ["process_write_stdin", { processId: "process-1", input: "hello", appendNewline: true }],
    ["until", { processId: "process-1", stdoutIncludes: "hello\n" }],
    ["resize_process", { processId: "process-1", rows: 10, cols: 10 }],
    ["stop_process", { processId: "process-1" }],
    ["process_status", { processId: "process-1" }],
    ["command_exists", { cmd: "sh" }],
    ["command_exists", { cmd: "sh && ls" }],
  ]);
  assert.equal(replies[0].value.id, "process-1");
  assert.equal(replies[1].value.id, "pty-2");
  assert.equal(replies[1].value.rows, 2);
  assert.equal(replies[1].value.cols, 1000);
  assert.equal(replies[2].value.stdout, "2 1000\r\nEND\r\n");
  assert.deepEqual(replies[3], { error: "单次进程输入不能超过 64 KiB" });
  assert.equal(replies[5].value.stdout, "hello\n");
  assert.deepEqual(replies[6], { error: "该进程不是可调整尺寸的 PTY 会话" });
  assert.equal(replies[7].value.running, false);
  const { pid, ...rest } = replies[8].value;
  assert.ok(Number.isInteger(pid) && pid > 0);
  assert.deepEqual(rest, { id: "process-1", running: false, exit_code: 137, stdout: "hello\n", stderr: "", pty: false, rows: null, cols: null });
  assert.deepEqual(replies.slice(9), [{ value: true }, { value: false }]);
});
