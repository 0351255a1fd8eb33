// The permission policy, hooks and the tool result cache of the embedded bundle inside
// the real embedded engine, so that a built-in or regular-expression gap of that engine
// shows up here rather than as a rule that silently stops matching in a headless run.
#include <gtest/gtest.h>

#include "agent/engine_test_support.h"

namespace {

constexpr const char* kHost = R"JS(
var commands = [];
async function invoke(command, args) {
  await null;
  commands.push(command);
  if (command === "exec_command") {
    return { success: args.cmd !== "exit 3", cancelled: false, exit_code: args.cmd === "exit 3" ? 3 : 0,
             stdout: args.env.QUELVARIN_HOOK_EVENT + ":" + args.env.QUELVARIN_TOOL_NAME, stderr: "" };
  }
  if (command === "capture_task_snapshot") {
    return { workspaceIdentity: "id", files: [{ path: args.paths[0], fingerprint: "sha256:" + "c".repeat(64) }] };
  }
  if (command === "read_file") return { success: true, data: "hello", error: null };
  throw new Error("原生运行时尚未接入该命令");
}
)JS";

constexpr const char* kScenario = R"JS(
var Q = QuelvarinCore, out = {};
(async function () {
  var p = Q.parsePermissionPolicy(JSON.stringify({
    deny: ["write_file(path:secret/**)", "exec_command(command:git push*)"],
    allow: ["exec_command(command:npm test*)"] }));
  p.root = "/ws";
  var decide = function (name, args) { return Q.evaluatePolicy(p, Q.callShape(name, args)).decision; };
  out.policy = [
    decide("write_file", { path: "src/../secret/a.txt" }),
    decide("write_file", { path: "/ws/secret/a.txt" }),
    decide("exec_command", { cmd: "git", args: ["push"] }),
    decide("exec_command", { cmd: "git status && 'git' pu\\sh" }),
    decide("exec_command", { cmd: "sh -c \"GIT_X=1 git push\"" }),
    decide("exec_command", { cmd: "$(echo git) push" }),
    decide("exec_command", { cmd: "npm test" }),
    decide("write_file", { path: ".quelvarin/permissions.json" })
  ].join(",");
  var hooks = { hooksEnabled: true, hooks: [
    { id: "a", name: "log", event: "before_tool", enabled: true, command: "log", failurePolicy: "continue" },
    { id: "b", name: "gate", event: "before_tool", enabled: true, command: "exit 3", failurePolicy: "block" }] };
  var results = await Q.runHooks(hooks, "before_tool", { workspacePath: "/ws", toolName: "write_file" });
  out.hooks = results.map(function (r) { return r.stdout + "/" + r.exitCode; }).join(",");
  out.block = Q.hookBlockMessage("before_tool", results);
  out.decision = JSON.stringify(Q.parseHookDecision(' {"permissionDecision":"deny","reason":"r"} '));
  var cache = Q.createToolResultCache({ workspacePath: "/ws" });
  var ctx = { workspacePath: "/ws", toolResultCache: cache };
  var call = { name: "read_file", arguments: { path: "a.txt" } };
  await Q.executeTool(call, ctx);
  var second = await Q.executeTool(call, ctx);
  out.cache = JSON.stringify(second.cache);
  out.diagnostics = Q.formatEditDiagnostics([{ file: "a.ts", line: 1, column: 2, severity: "error", message: "x\n y", server_name: "ts" }]).split("\n")[2];
  out.reads = commands.filter(function (c) { return c === "read_file"; }).length;
  globalThis.__result = JSON.stringify(out);
})().catch(function (e) { globalThis.__result = "ERR " + e.message; });
)JS";

TEST(PolicyModulesInEngine, PolicyHooksAndCacheBehaveAsUnderNode) {
  EXPECT_EQ(qv::testing::run_bundle_in_engine(kHost, kScenario),
            R"({"policy":"deny,deny,deny,deny,deny,ask,allow,deny",)"
            R"("hooks":"before_tool:write_file/0,before_tool:write_file/3","block":"Hook 阻止工具执行：gate",)"
            R"("decision":"{\"permissionDecision\":\"deny\",\"reason\":\"r\"}",)"
            R"("cache":"{\"hit\":true,\"reference\":\"read-1\"}",)"
            R"("diagnostics":"- a.ts:1:2 错误 x y（ts）","reads":1})");
}

}  // namespace
