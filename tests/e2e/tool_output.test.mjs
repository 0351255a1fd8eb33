// The engine bundle's tool-output path against the real native store: a large command
// output is stored through the program's own command catalogue (qv-probe), the model's
// block carries the reference, and read_tool_output pages it back.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import vm from "node:vm";
import { QV_PROBE, isolatedEnv, probe } from "./helpers.mjs";

const bundle = path.resolve(path.dirname(QV_PROBE), "../agent/quelvarin-core.js");

function loadEngine(invoke) {
  const sandbox = { invoke, crypto: globalThis.crypto, URL: globalThis.URL };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(bundle, "utf8"), sandbox);
  return sandbox.QuelvarinCore;
}

test("a 150,000-character command output is stored, referenced and paged", async () => {
  const env = isolatedEnv();
  const stdout = "0123456789".repeat(15_000);
  const sent = [];
  const core = loadEngine(async (command, args) => {
    sent.push(command);
    if (command === "exec_command") return { success: true, exit_code: 0, stdout, stderr: "" };
    if (command !== "persist_tool_output" && command !== "read_tool_output") throw new Error("原生运行时尚未接入该命令");
    const argv = ["tool-output", command === "persist_tool_output" ? "persist" : "read", args.id];
    if (args.offset !== undefined) argv.push("--offset", JSON.stringify(args.offset));
    const res = probe(argv, { env, input: args.content ?? "" });
    const line = res.stdout.trim();
    if (line.startsWith("ERR:")) throw new Error(line.slice(4));
    return JSON.parse(line);
  });

  const call = { name: "exec_command", arguments: { cmd: "gen" } };
  const result = await core.executeTool(call, { workspacePath: "/w" });
  assert.equal(result.success, true);
  const block = await core.formatToolResult(result, call, 32_000);
  assert.ok(block.includes("完整输出已落盘，可用 read_tool_output 分页核查；片段不代表完整结果。"));
  assert.ok(block.length <= 32_000);

  const folder = path.join(env.XDG_DATA_HOME, "com.quelvarin.dev", "tool-outputs");
  const files = fs.readdirSync(folder);
  assert.equal(files.length, 1);
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(folder, files[0])).mode & 0o777, 0o600);
  const id = files[0].replace(/\.json$/, "");
  assert.ok(block.includes(`"read_tool_output":{"id":"${id}","offset":0}`));
  assert.equal(fs.readFileSync(path.join(folder, files[0]), "utf8"), JSON.stringify(result.result));

  const page = await core.executeTool({ name: "read_tool_output", arguments: { id, offset: 0 } }, {});
  assert.equal(page.success, true);
  assert.equal(page.result.text.length, 12_000);
  assert.equal(page.result.next_offset, 12_000);
  const last = await core.executeTool({ name: "read_tool_output", arguments: { id, offset: page.result.total_chars } }, {});
  assert.deepEqual([last.result.text, last.result.next_offset], ["", null]);
  const missing = await core.executeTool({ name: "read_tool_output", arguments: { id: id.slice(1) } }, {});
  assert.deepEqual([missing.success, missing.error], [false, "输出引用无效"]);
  // A page of a stored output is never stored again.
  await core.formatToolResult(page, { name: "read_tool_output", arguments: { id } });
  assert.equal(fs.readdirSync(folder).length, 1);
});
