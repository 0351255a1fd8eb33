// The built engine bundle runs the agent-loop driver and the round benchmark driver: the
// same scripts the script host runs, here in a node context whose `invoke` serves the
// two file commands from a scratch workspace. The model is scripted inside the drivers.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import vm from "node:vm";
import { QV_PROBE, scratch } from "./helpers.mjs";

const bundle = path.resolve(path.dirname(QV_PROBE), "../agent/quelvarin-core.js");
const fixtures = path.join(path.dirname(new URL(import.meta.url).pathname), "fixtures");

function runDriver(file, globals) {
  const workspace = scratch("qv-loop-");
  fs.writeFileSync(path.join(workspace, "hello.txt"), "你好，世界\n");
  const sent = [];
  const invoke = async (command, args) => {
    sent.push([command, args]);
    if (command === "read_file") {
      const full = path.resolve(args.workspacePath ?? workspace, args.path);
      if (!full.startsWith(workspace + path.sep)) return { success: false, data: null, error: "拒绝访问工作区外的路径" };
      return { success: true, data: fs.readFileSync(full, "utf8"), error: null };
    }
    if (command === "get_cwd") return { success: true, data: workspace, error: null };
    if (command === "get_runtime_environment") return { os: "linux", arch: "x86_64", pathSeparator: "/" };
    throw new Error("原生运行时尚未接入该命令");
  };
  const sandbox = { invoke, crypto: globalThis.crypto, ...globals };
  sandbox.globalThis = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(bundle, "utf8"), sandbox);
  const completion = vm.runInContext(fs.readFileSync(path.join(fixtures, file), "utf8"), sandbox);
  return { completion, sent, workspace };
}

test("the agent-loop driver passes its four scenarios with real file reads", async () => {
  const { completion, sent, workspace } = runDriver("agent_loop_driver.js", {});
  // Values of the script context are copied out, so comparisons see plain node values.
  const summary = JSON.parse(JSON.stringify(await completion));
  const byName = Object.fromEntries(summary.scenarios.map((s) => [s.name, s]));
  assert.deepEqual(
    summary.scenarios.map((s) => [s.name, s.ok, s.exitCode]),
    [
      ["read_then_done", true, 0],
      ["round_limit", true, 1],
      ["thinking_only", true, 0],
      ["empty_stream", true, 4],
    ],
  );
  assert.equal(byName.round_limit.reason, "执行预算耗尽，任务待继续");
  assert.equal(summary.success, true);
  const reads = sent.filter(([command]) => command === "read_file");
  assert.equal(reads.length, 2);
  assert.deepEqual(JSON.parse(JSON.stringify(reads[0][1])), { path: "hello.txt", workspacePath: workspace });
});

test("the round benchmark driver runs every round and reports the engine's share", async () => {
  const { completion, sent } = runDriver("agent_round_bench.js", { __QV_BENCH_ROUNDS__: 5 });
  // Values of the script context are copied out, so comparisons see plain node values.
  const summary = JSON.parse(JSON.stringify(await completion));
  assert.equal(summary.rounds, 5);
  assert.equal(summary.historyMessages, 100);
  assert.equal(summary.toolCalls, 5);
  assert.equal(sent.filter(([command]) => command === "get_runtime_environment").length, 5);
  for (const key of ["totalMs", "modelMs", "toolMs", "engineMsPerRound"]) assert.equal(typeof summary[key], "number");
});
