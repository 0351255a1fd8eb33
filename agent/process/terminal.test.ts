import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { STOP_NOT_DELIVERED, commandExists, execCommand } from "./terminal";

afterEach(() => setInvokeBackend(undefined));

const output = { success: true, cancelled: false, stdout: "src/a.c:3:7: error: boom\n", stderr: "", exit_code: 0 };

// Records every call; exec_command waits until the test lets it finish.
function fake({ cancelFails = false } = {}) {
  const sent: [string, Record<string, unknown>][] = [];
  let finish: (value: unknown) => void = () => undefined;
  const running = new Promise((resolve) => (finish = resolve));
  let started: () => void = () => undefined;
  const begun = new Promise<void>((resolve) => (started = resolve));
  setInvokeBackend(async (command, args) => {
    sent.push([command, args as Record<string, unknown>]);
    if (command === "cancel_command") {
      if (cancelFails) throw new Error("运行已停止，拒绝新命令");
      return null;
    }
    if (command === "command_exists") return true;
    started();
    return running;
  });
  return { sent, finish, begun };
}

test("without a signal the command carries no id", async () => {
  const f = fake();
  f.finish(output);
  const result = await execCommand("make", ["all"], "/w", 30, { CI: "1" }, "/w", true);
  assert.deepEqual(JSON.parse(JSON.stringify(f.sent)), [
    ["exec_command", { cmd: "make", args: ["all"], cwd: "/w", timeoutSecs: 30, env: { CI: "1" }, workspacePath: "/w", trackWorkspaceChanges: true }],
  ]);
  assert.deepEqual(result.diagnostics, [{ file: "src/a.c", line: 3, column: 7, severity: "error", message: "boom" }]);
  assert.deepEqual(result.test_failures, []);
  assert.equal(await commandExists("git"), true);
});

test("an abort before the call throws its reason and sends nothing", async () => {
  const f = fake();
  const controller = new AbortController();
  const reason = new Error("stop now");
  controller.abort(reason);
  await assert.rejects(execCommand("true", [], undefined, undefined, undefined, undefined, false, controller.signal), reason);
  assert.deepEqual(f.sent, []);
});

for (const cancelFails of [false, true]) {
  test(`an abort during the call sends one cancel (${cancelFails ? "lost" : "delivered"})`, async () => {
    const f = fake({ cancelFails });
    const controller = new AbortController();
    const run = execCommand("sleep", ["9"], undefined, undefined, undefined, undefined, false, controller.signal);
    await f.begun;
    controller.abort();
    controller.abort();
    f.finish({ ...output, stdout: "", stderr: "stopped", cancelled: true, success: false });
    const result = await run;
    const id = f.sent[0][1].commandId;
    assert.match(String(id), /^[0-9a-f-]{36}$/);
    assert.deepEqual(f.sent.slice(1), [["cancel_command", { commandId: id }]]);
    assert.equal(result.stderr, cancelFails ? `stopped${STOP_NOT_DELIVERED}` : "stopped");
    assert.equal(result.cancelled, true);
  });
}

test("the abort listener is gone once the call returns", async () => {
  const f = fake();
  const controller = new AbortController();
  f.finish(output);
  await execCommand("true", [], undefined, undefined, undefined, undefined, false, controller.signal);
  controller.abort();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(f.sent.map(([name]) => name), ["exec_command"]);
});
