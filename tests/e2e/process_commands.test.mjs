// The script run's command host driven through qv-probe: shell commands, cancellation by
// id, argument limits, background children, provider keys and the web fetch guard.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";
import { isolatedEnv, probe, scratch } from "./helpers.mjs";

function host(lines, { write = true, env = isolatedEnv(), ws = scratch() } = {}) {
  const args = ["host", "--ws", ws];
  if (write) args.push("--write");
  const input = lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
  const res = probe(args, { env, input });
  assert.equal(res.status, 0, res.stdout + res.stderr);
  return JSON.parse(res.stdout);
}

test("a time-out ends the command and says so first in stderr", () => {
  const [reply] = host([["exec_command", { cmd: "sleep", args: ["5"], timeoutSecs: 1 }]]);
  assert.equal(reply.value.success, false);
  assert.equal(reply.value.cancelled, false);
  assert.ok(reply.value.stderr.startsWith("命令超过 1 秒，已终止。\n"), reply.value.stderr);
});

test("a cancel that arrives first keeps the command from starting", () => {
  const ws = scratch();
  const replies = host([
    ["cancel_command", { commandId: "c1" }],
    ["exec_command", { cmd: "touch started", args: [], commandId: "c1" }],
  ], { ws });
  assert.deepEqual(replies, [
    { value: null },
    { value: { cancelled: true, exit_code: null, stderr: "命令已取消，尚未启动。", stdout: "", success: false } },
  ]);
  assert.equal(spawnSync("test", ["-e", `${ws}/started`]).status, 1);
});

test("argument limits and shapes", () => {
  const many = Array.from({ length: 4097 }, () => "x");
  assert.deepEqual(host([["exec_command", { cmd: "true", args: many }]]), [{ error: "命令参数数量超过安全上限" }]);
  assert.deepEqual(host([["exec_command", { cmd: "true" }]]), [{ error: "命令参数类型无效" }]);
  assert.deepEqual(host([["exec_command", { cmd: "true", args: [] }]], { write: false }),
    [{ error: "当前原生运行只读，未授权执行命令" }]);
});

test("background children do not outlive the command", () => {
  const [reply] = host([["exec_command", { cmd: "sleep 4321 & echo hi", args: [] }]]);
  assert.equal(reply.value.stdout, "hi\n");
  assert.equal(reply.value.success, true);
  const ps = spawnSync("ps", ["-eo", "args"], { encoding: "utf8" });
  assert.ok(!ps.stdout.split("\n").some((l) => l.trim() === "sleep 4321"), ps.stdout);
});

test("the end of the run cancels a command still running", () => {
  const [reply] = host([["&", "exec_command", { cmd: "sleep 4322", args: [], commandId: "bg" }]]);
  assert.equal(reply.value.cancelled, true);
  assert.equal(reply.value.success, false);
});

test("provider keys never reach a command", () => {
  const env = isolatedEnv({ QUELVARIN_API_KEY_X: "secret-e2e-value" });
  const [reply] = host([["exec_command", { cmd: "printenv", args: [] }]], { env });
  assert.equal(reply.value.success, true);
  assert.ok(reply.value.stdout.includes("HOME="));
  assert.ok(!reply.value.stdout.includes("secret-e2e-value"));
  assert.ok(!reply.value.stdout.includes("QUELVARIN_API_KEY_X"));
});

test("web fetch refuses the local machine and plain HTTP", () => {
  assert.deepEqual(host([
    ["web_fetch", { url: "https://127.0.0.1/", requestId: "w1" }],
    ["web_fetch", { url: "http://example.com/", requestId: "w2" }],
    ["web_fetch", { url: "https://[::1]:8443/x", requestId: "w3" }],
  ], { write: false }), [
    { error: "网页不能访问本机、私有或特殊用途网络地址" },
    { error: "网页只允许不含账号密码的 HTTPS 地址" },
    { error: "网页不能访问本机、私有或特殊用途网络地址" },
  ]);
});
