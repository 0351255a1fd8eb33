// Command hooks of the engine bundle run as real processes through the program's own
// shell runner (qv-probe's command host): the blocking gate, the event's environment
// without provider keys, decisions on standard output, the time-out, and the permission
// policy read from a real workspace folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import vm from "node:vm";
import { QV_PROBE, isolatedEnv, probe, scratch } from "./helpers.mjs";

const bundle = path.resolve(path.dirname(QV_PROBE), "../agent/quelvarin-core.js");

// The bundle with an invoke that sends exec_command to the native command host of a
// script run in `ws`, and answers the file commands from the real folder.
function engine(ws, env) {
  const sent = [];
  const invoke = async (command, args) => {
    sent.push([command, args]);
    if (command === "exec_command") {
      const input = JSON.stringify([command, args]) + "\n";
      const res = probe(["host", "--ws", ws, "--write"], { env, input });
      assert.equal(res.status, 0, res.stdout + res.stderr);
      const [reply] = JSON.parse(res.stdout);
      if ("error" in reply) throw new Error(reply.error);
      return reply.value;
    }
    if (command === "path_exists") return { success: true, data: fs.existsSync(path.join(ws, args.path)), error: null };
    if (command === "read_file") return { success: true, data: fs.readFileSync(path.join(ws, args.path), "utf8"), error: null };
    throw new Error("原生运行时尚未接入该命令");
  };
  const sandbox = { invoke, crypto: globalThis.crypto, URL: globalThis.URL, setTimeout, clearTimeout };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(bundle, "utf8"), sandbox);
  return { core: sandbox.QuelvarinCore, sent };
}

const hook = (over) => ({ id: "h", name: "gate", event: "before_tool", enabled: true, kind: "command", failurePolicy: "block", ...over });

test("a blocking command hook that exits 3 stops the tool", async () => {
  const ws = scratch();
  const { core, sent } = engine(ws, isolatedEnv());
  const settings = { hooksEnabled: true, hooks: [hook({ command: "exit 3" }), hook({ id: "later", command: "touch later" })] };
  const results = await core.runHooks(settings, "before_tool", { workspacePath: ws, toolName: "write_file" });
  assert.equal(results.length, 1, "the chain stops at the blocking failure");
  assert.deepEqual([results[0].success, results[0].exitCode, results[0].blocking], [false, 3, true]);
  assert.equal(core.hookBlockMessage("before_tool", results), "Hook 阻止工具执行：gate");
  assert.equal(fs.existsSync(path.join(ws, "later")), false);
  const [, args] = sent[0];
  assert.deepEqual(JSON.parse(JSON.stringify([args.cmd, args.args, args.cwd, args.timeoutSecs, args.trackWorkspaceChanges])), ["exit 3", [], ws, 30, false]);
});

test("a command hook sees the event in QUELVARIN_ variables, never a provider key", async () => {
  const ws = scratch();
  const env = isolatedEnv({ QUELVARIN_API_KEY_OPENAI: "sk-live-secret" });
  const { core } = engine(ws, env);
  const line =
    'printf "%s|%s|%s|%s|%s|" "$QUELVARIN_HOOK_EVENT" "$QUELVARIN_TOOL_NAME" "$QUELVARIN_TOOL_SUCCESS" ' +
    '"${QUELVARIN_API_KEY_OPENAI-none}" "${#QUELVARIN_ERROR}"; pwd; cat; ' +
    'echo \'{"permissionDecision":"deny","reason":"after hours"}\' >&2; exit 1';
  const settings = {
    hooksEnabled: true,
    hooks: [hook({ event: "after_tool", command: line, failurePolicy: "continue" })],
  };
  const context = { workspacePath: ws, toolName: "exec_command", toolSuccess: false, error: "e".repeat(3000) };
  const [result] = await core.runHooks(settings, "after_tool", context);
  assert.equal(result.stdout, `after_tool|exec_command|false|none|2000|${ws}\n`);
  assert.equal(result.success, false);
  assert.equal(result.exitCode, 1);
  assert.equal(result.decision, undefined, "a decision counts only on standard output");

  const decide = hook({ command: "echo '{\"permissionDecision\":\"deny\",\"reason\":\"no\"}'; exit 2", failurePolicy: "continue" });
  const [denied] = await core.runHooks({ hooksEnabled: true, hooks: [decide] }, "before_tool", { workspacePath: ws });
  assert.deepEqual(JSON.parse(JSON.stringify(denied.decision)), { permissionDecision: "deny", reason: "no" });
  assert.equal(core.mergeHookDecisions([denied]).permissionDecision, "deny");
});

test("a hook that outlives its time-out is stopped and reported", async () => {
  const ws = scratch();
  const { core } = engine(ws, isolatedEnv());
  const settings = {
    hooksEnabled: true,
    hooks: [hook({ command: "(sleep 30; touch escaped) & sleep 30", timeoutSeconds: 1 })],
  };
  const [result] = await core.runHooks(settings, "before_tool", { workspacePath: ws });
  assert.equal(result.success, false);
  assert.ok(result.stderr.startsWith("命令超过 1 秒，已终止。"), result.stderr);
  assert.equal(core.hasBlockingHookFailure([result]), true);
});

test("the policy of a real workspace: deny across spellings, a broken file stops the run", async () => {
  const ws = scratch();
  fs.mkdirSync(path.join(ws, ".quelvarin"));
  const file = path.join(ws, ".quelvarin", "permissions.json");
  fs.writeFileSync(file, JSON.stringify({ deny: ["write_file(path:secret/**)", "exec_command(command:git push*)"] }));
  const { core } = engine(ws, isolatedEnv());
  const policy = await core.loadPermissionPolicy(ws);
  const cases = [
    ["write_file", { path: "secret/a.txt", content: "x" }, "deny"],
    ["write_file", { path: "src/../secret/a.txt", content: "x" }, "deny"],
    ["write_file", { path: path.join(ws, "secret", "a.txt"), content: "x" }, "deny"],
    ["write_file", { path: ".quelvarin/permissions.json", content: "{}" }, "deny"],
    ["exec_command", { cmd: "git", args: ["push"] }, "deny"],
    ["exec_command", { cmd: "git status && git push" }, "deny"],
    ["write_file", { path: "src/a.txt", content: "x" }, "ask"],
  ];
  for (const [name, args, want] of cases) {
    const shape = core.callShape(name, args);
    const evaluation = core.evaluatePolicy(policy, shape);
    assert.equal(evaluation.decision, want, JSON.stringify(args));
    if (want === "deny") {
      assert.equal(
        core.explainDecision(evaluation, shape),
        `已被权限策略禁止：${name}。该规则不可被自动模式绕过，需修改 .quelvarin/permissions.json 后重试。`,
      );
    }
  }
  fs.writeFileSync(file, "[]");
  await assert.rejects(core.loadPermissionPolicy(ws), { message: "权限策略必须是 JSON 对象" });
});
