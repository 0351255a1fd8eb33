import assert from "node:assert/strict";
import { after, afterEach, before, test } from "node:test";
import { startFakeProvider, type FakeProvider } from "../../tests/fake-provider/fakeProvider.mjs";
import { setInvokeBackend } from "../native/invoke";
import { envelope, fakeNative } from "../native/testing/fakeInvoke";
import type { FakeHandler } from "../native/testing/fakeInvoke";
import { streamAnthropic } from "../providers/chat";
import { PROVIDER_CONFIG_KEY } from "../providers/providerConfig";
import { installMemoryStorage } from "../providers/testSupport";
import { verificationDigest } from "../verification/digest";
import { createVerificationState, pendingVerificationCommands } from "../verification/verificationState";
import { EMPTY_ANSWER_PLACEHOLDER } from "./completionGates";
import {
  createCommandFailureGuard,
  createEditFailureGuard,
  createProgressGuard,
  sanitizeCommandFailureSnapshot,
  stableJson,
} from "./progressGuard";
import { runAgent } from "./runAgent";
import { resetLoopServices, setLoopServices } from "./services";
import { taskOutcome } from "./taskOutcome";
import { contentText, requestText, toolCall, useScriptedModel } from "./testing/scriptedModel";
import { REPLAN_MESSAGE, STALLED_TEXT } from "./toolLoop";
import type { StreamChatDetailed, ToolCall, ToolResult } from "./types";

const W = "/work/ws";

afterEach(() => {
  setInvokeBackend(undefined);
  resetLoopServices();
});

const base = { providerId: "openai", model: "gpt-test", workspacePath: W, mode: "fullauto" as const };
const ok: ToolResult = { success: true, result: "x" };
const bad: ToolResult = { success: false, error: "失败" };
const call = (name: string, args: Record<string, unknown> = {}): ToolCall => ({ id: "c", name, arguments: args });

function commandOutput(exitCode: number, extra: Record<string, unknown> = {}): FakeHandler {
  return () => ({
    success: exitCode === 0,
    exit_code: exitCode,
    stdout: "",
    stderr: exitCode === 0 ? "" : "1 failed",
    cancelled: false,
    timed_out: false,
    workspace_changes: { complete: true, total: 0 },
    ...extra,
  });
}

// ---- the progress guard ---------------------------------------------------------------

test("progress verdicts over failing rounds", () => {
  const A = [call("read_file", { path: "a" })];
  const B = [call("read_file", { path: "b" })];
  const C = [call("read_file", { path: "c" })];
  const cases: { name: string; rounds: [ToolCall[], ToolResult[]][]; verdicts: string }[] = [
    { name: "one call repeated", rounds: Array(5).fill([A, [bad]]), verdicts: "continue continue replan continue stop" },
    {
      name: "a success empties the list",
      rounds: [[A, [bad]], [A, [bad]], [A, [ok]], [A, [bad]], [A, [bad]], [A, [bad]]],
      verdicts: "continue continue continue continue continue replan",
    },
    { name: "one of two calls succeeding is no failing round", rounds: Array(5).fill([[A[0], B[0]], [bad, ok]]), verdicts: "continue continue continue continue continue" },
    {
      name: "a ran command that exited with 2 fails",
      rounds: Array(3).fill([[call("exec_command", { cmd: "npm" })], [{ success: true, result: { success: false, exit_code: 2 } }]]),
      verdicts: "continue continue replan",
    },
    {
      name: "a cycle of two",
      rounds: Array(10).fill(0).map((_, i) => [i % 2 === 0 ? A : B, [bad]] as [ToolCall[], ToolResult[]]),
      verdicts: "continue continue continue continue continue replan replan continue continue stop",
    },
    {
      name: "a cycle of three stops only with all fifteen kept",
      rounds: Array(15).fill(0).map((_, i) => [[A, B, C][i % 3], [bad]] as [ToolCall[], ToolResult[]]),
      verdicts: "continue continue continue continue continue continue continue continue replan replan replan continue continue continue stop",
    },
  ];
  for (const c of cases) {
    const judge = createProgressGuard();
    assert.equal(c.rounds.map(([calls, results]) => judge(calls, results)).join(" "), c.verdicts, c.name);
  }
  assert.equal(stableJson({ b: 1, a: [{ d: 2, c: undefined }] }), stableJson({ a: [{ c: undefined, d: 2 }], b: 1 }));
});

test("failure guards: what clears a failure and what blocks its recovery", () => {
  const edits = createEditFailureGuard();
  edits.observe(call("replace_text", { path: "src\\a.ts" }), { success: false, error: "未找到匹配文本" });
  assert.ok(edits.incomplete() && edits.recoverable());
  edits.observe(call("write_file", { path: "src/a.ts" }), ok);
  assert.equal(edits.incomplete(), false, "a write of the same file clears a failed replacement");

  edits.observe(call("batch_replace", { edits: [{ path: "x.ts" }, { path: "y.ts" }] }), { success: true, result: { status: "rolled_back" } });
  assert.deepEqual(JSON.parse(edits.describe()).map((e: { path: string }) => e.path), ["x.ts", "y.ts"]);

  const denied = createEditFailureGuard();
  denied.observe(call("write_file", { path: "a" }), { success: false, error: "Permission denied" });
  assert.ok(denied.incomplete());
  assert.equal(denied.recoverable(), false);

  const commands = createCommandFailureGuard();
  const npm = (cwd: string) => call("exec_command", { cmd: "npm", args: ["test"], cwd });
  commands.observe(npm("web"), { success: true, result: { success: false, exit_code: 1 } });
  commands.observe(npm(""), { success: true, result: { success: true, exit_code: 0 } });
  assert.ok(commands.incomplete(), "another working folder is another command");
  commands.observe(npm("web"), { success: true, result: { success: true, exit_code: 0 } });
  assert.equal(commands.incomplete(), false);
  commands.observe(npm("web"), { success: true, result: { success: false, exit_code: 1, cancelled: true } });
  assert.equal(commands.recoverable(), false, "a cancelled command is blocked");
  assert.deepEqual(JSON.parse(commands.describe()), [{ command: "exec_command", blocked: true, exitCode: 1 }]);
  commands.observe(call("exec_command", { cmd: "npm", verification: true }), bad);
  assert.equal(commands.snapshot().length, 1, "project checks are not ordinary commands");

  const legacy = JSON.stringify(["npm", ["test"], "web"]);
  const carried = sanitizeCommandFailureSnapshot([[legacy, { cmd: "npm", blocked: false, exitCode: 1 }]]);
  assert.equal(carried[0][0], "command-sha256:" + verificationDigest(legacy));
  const seeded = createCommandFailureGuard([[legacy, { cmd: "npm", blocked: false, exitCode: 1 }]]);
  seeded.observe(npm("web"), { success: true, result: { success: false, exit_code: 3 } });
  assert.equal(seeded.snapshot().length, 1, "a new failure of a carried command matches it");
});

test("a model repeating one failing read is told to change approach, then stopped", async () => {
  fakeNative({
    read_file: () => {
      throw new Error("Failed to read file missing.txt: not found");
    },
  });
  const model = useScriptedModel([], { toolCalls: [toolCall("read_file", { path: "missing.txt" })] });
  const result = await runAgent("读 missing.txt", { ...base });
  assert.equal(model.requests.length, 5);
  assert.ok(!requestText(model.requests[2]).includes(REPLAN_MESSAGE));
  assert.ok(requestText(model.requests[3]).includes("工具调用或短周期调用序列已重复失败三次。"));
  assert.equal(result.text, "工具调用或短周期调用序列已重复失败五次，任务已停止。请检查上方错误、修正配置或补充要求后继续。");
  assert.equal(result.text, STALLED_TEXT);
  assert.equal(result.stalled, true);
  // An incomplete outcome is the headless exit code 1.
  assert.deepEqual(taskOutcome(result).incomplete, true);
  assert.equal(taskOutcome(result).reason, "相同工具调用连续失败，任务待继续");
});

// ---- the gates ------------------------------------------------------------------------

test("a failed replacement followed by an answer is sent back with the edit recovery prompt", async () => {
  fakeNative({ replace_text: () => ({ success: false, data: null, error: "未找到匹配文本" }), create_checkpoint: (a) => ({ runId: a.runId }) });
  const model = useScriptedModel([{ toolCalls: [toolCall("replace_text", { path: "src/a.ts", old_text: "x", new_text: "y" })] }], { text: "已完成" });
  const result = await runAgent("改 a", { ...base });
  const second = requestText(model.requests[2]);
  assert.ok(second.includes("<edit_recovery_required>"));
  assert.ok(second.includes('[{"tool":"replace_text","path":"src/a.ts","blocked":false}]'));
  // Two reminders at most, then the answer stands and the run stays incomplete.
  assert.equal(model.requests.length, 4);
  assert.equal(result.editIncomplete, true);
  assert.equal(taskOutcome(result).reason, "文件编辑失败尚未恢复，任务未完成");
});

test("a denied edit is never sent back, a failed command is", async () => {
  fakeNative({
    write_file: () => ({ success: false, data: null, error: "Permission denied" }),
    exec_command: commandOutput(2),
    create_checkpoint: (a) => ({ runId: a.runId }),
  });
  const denied = useScriptedModel([{ toolCalls: [toolCall("write_file", { path: "a", content: "" })] }], { text: "完成" });
  const deniedResult = await runAgent("写 a", { ...base });
  assert.equal(denied.requests.length, 2);
  assert.equal(deniedResult.editIncomplete, true);

  const failing = useScriptedModel([{ toolCalls: [toolCall("exec_command", { cmd: "make", args: ["gen"] })] }], { text: "完成" });
  const result = await runAgent("生成", { ...base });
  assert.ok(requestText(failing.requests[2]).includes("<command_failure_recovery_required>"));
  assert.ok(requestText(failing.requests[2]).includes('失败记录摘要：[{"command":"exec_command","blocked":false,"exitCode":2}]'));
  assert.equal(result.commandIncomplete, true);
});

test("an edit and a failing check: repair prompt, then discovery, then the answer stands", async () => {
  const sent = fakeNative({
    write_file: envelope(null),
    exec_command: commandOutput(1, { test_failures: [{ name: "adds" }], diagnostics: [{ file: "src/a.ts", line: 3, message: "boom" }] }),
    discover_project_check_report: () => ({ checks: [{ cmd: "npm", args: ["test"] }], unavailable: [] }),
    create_checkpoint: (a) => ({ runId: a.runId }),
  });
  const model = useScriptedModel(
    [
      { toolCalls: [toolCall("write_file", { path: "src/a.ts", content: "x" })] },
      { toolCalls: [toolCall("exec_command", { cmd: "npm", args: ["test"], verification: true })] },
    ],
    { text: "" },
  );
  const result = await runAgent("改并测试", { ...base, autoVerifyAfterEdits: true });
  const repair = requestText(model.requests[3]);
  assert.ok(repair.includes("<verification_failed>"));
  assert.ok(repair.includes("这是第 1 次验证，命令：npm，退出码：1。"));
  assert.ok(repair.includes("- 失败测试：adds\n- 诊断：src/a.ts:3 boom"));
  assert.ok(repair.includes('- 尚未解决的失败：{"cmd":"npm","args":["test"],"cwd":"","verification":true}'));
  const discovery = requestText(model.requests[4]);
  assert.ok(discovery.includes("<verification_required>"));
  assert.ok(discovery.includes('候选检查：\n{"available_checks":[{"cmd":"npm","args":["test"]}],"unavailable_checks":[],"status":"checks_available"}'));
  assert.ok(sent.some(([name, args]) => name === "discover_project_check_report" && (args.changedFiles as string[])[0] === "src/a.ts"));
  assert.equal(model.requests.length, 5);
  assert.equal(result.verification?.status, "failed");
  assert.equal(result.verification?.repairRounds, 1);
  // Thinking-only answers kept their place with the placeholder.
  const last = model.requests[4].messages;
  assert.ok(last.filter((m) => m.role === "assistant" && contentText(m) === EMPTY_ANSWER_PLACEHOLDER).length >= 2);
});

test("without automatic verification unverified edits stay not-run and no discovery runs", async () => {
  const sent = fakeNative({ write_file: envelope(null), create_checkpoint: (a) => ({ runId: a.runId }) });
  useScriptedModel([{ toolCalls: [toolCall("write_file", { path: "a.ts", content: "x" })] }, { text: "完成" }]);
  const result = await runAgent("改", { ...base });
  assert.equal(result.verification?.status, "not-run");
  assert.ok(!sent.some(([name]) => name.startsWith("discover_project")));
});

test("steering that arrives with the final answer keeps the loop going, even in the last round", async () => {
  fakeNative({});
  let given = false;
  const model = useScriptedModel([{ text: "第一次" }, { text: "按新要求完成" }]);
  const result = await runAgent("任务", {
    ...base,
    maxIterations: 1,
    consumeSteeringMessages: () => {
      if (model.requests.length === 1 && !given) {
        given = true;
        return ["也改一下标题"];
      }
      return [];
    },
  });
  assert.equal(model.requests.length, 2);
  assert.ok(requestText(model.requests[1]).includes("也改一下标题"));
  assert.equal(result.text, "按新要求完成");
});

test("verification snapshot: pending checks and reruns by identity", () => {
  const state = createVerificationState(undefined);
  assert.equal(state.snapshot(), undefined);
  const check = (cmd: string, exit: number) =>
    state.observe(call("exec_command", { cmd, args: [], verification: true }), { success: true, result: { success: exit === 0, exit_code: exit } });
  check("npm", 1);
  check("tsc", 0);
  assert.equal(state.snapshot()?.status, "failed");
  state.invalidate(["a.ts"]);
  assert.equal(state.snapshot()?.status, "not-run");
  assert.equal(
    pendingVerificationCommands(state.snapshot()),
    '- 尚未解决的失败：{"cmd":"npm","args":[],"cwd":"","verification":true}\n- 改动后需要复查：{"cmd":"tsc","args":[],"cwd":"","verification":true}',
  );
  check("npm", 0);
  check("tsc", 0);
  assert.equal(state.snapshot()?.status, "passed");
  state.observe(call("exec_command", { cmd: "npm", verification: true }), { success: true, result: { cancelled: true } });
  assert.equal(state.snapshot()?.status, "not-run", "a check without an exit code must run again");
});

// ---- the messages protocol --------------------------------------------------------------

function sse(events: object[]): string {
  return events.map((event) => "event: " + (event as { type: string }).type + "\ndata: " + JSON.stringify(event) + "\n\n").join("");
}

const START = { type: "message_start", message: { id: "m", type: "message", role: "assistant", model: "claude-x", content: [], usage: { input_tokens: 5, output_tokens: 1 } } };
const END = [{ type: "message_delta", delta: { stop_reason: "end_turn" }, usage: { output_tokens: 3 } }, { type: "message_stop" }];

const thinkingOnly = sse([
  START,
  { type: "content_block_start", index: 0, content_block: { type: "thinking", thinking: "" } },
  { type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: "想一想" } },
  { type: "content_block_stop", index: 0 },
  ...END,
]);
const textReply = (text: string) =>
  sse([
    START,
    { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
    { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } },
    { type: "content_block_stop", index: 0 },
    ...END,
  ]);
const toolReply = sse([
  START,
  { type: "content_block_start", index: 0, content_block: { type: "tool_use", id: "toolu_1", name: "replace_text", input: {} } },
  { type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: '{"path":"a.ts","old_text":"x","new_text":"y"}' } },
  { type: "content_block_stop", index: 0 },
  { type: "message_delta", delta: { stop_reason: "tool_use" }, usage: { output_tokens: 3 } },
  { type: "message_stop" },
]);

let provider: FakeProvider;
before(async () => {
  provider = await startFakeProvider();
});
after(async () => {
  await provider.close();
});

// An assistant message whose text is empty, as the messages protocol refuses it.
function emptyAssistant(body: string): boolean {
  const messages = (JSON.parse(body) as { messages: { role: string; content: unknown }[] }).messages;
  return messages.some((message) => {
    if (message.role !== "assistant") return false;
    if (typeof message.content === "string") return message.content.trim() === "";
    const parts = message.content as { type: string; text?: string }[];
    return parts.length === 0 || parts.some((part) => part.type === "text" && (part.text ?? "").trim() === "");
  });
}

test("a thinking-only reply before a gate never sends an empty assistant message on the messages protocol", async () => {
  installMemoryStorage().setItem(
    PROVIDER_CONFIG_KEY,
    JSON.stringify({ providers: { anthropic: { baseUrl: provider.url } }, updatedAt: "2026-01-01T00:00:00.000Z" }),
  );
  provider.requests.length = 0;
  const bodies = [toolReply, thinkingOnly, textReply("仍然完成"), textReply("结束")];
  provider.reply(
    ...bodies.map((body) => (request: { body: string }) =>
      emptyAssistant(request.body)
        ? { status: 400, headers: { "content-type": "application/json" }, body: '{"type":"error","error":{"type":"invalid_request_error","message":"text content blocks must be non-empty"}}' }
        : { headers: { "content-type": "text/event-stream" }, body },
    ),
  );
  const chat: StreamChatDetailed = async (providerId, model, messages, onDelta, signal, tools) => {
    const reply = await streamAnthropic(providerId, model, messages as unknown as Parameters<typeof streamAnthropic>[2], "sk-ant", onDelta, signal, tools as unknown as Parameters<typeof streamAnthropic>[6]);
    return { ...reply, providerId, model, switched: false, attempts: [] };
  };
  setLoopServices({ streamChatDetailed: chat });
  fakeNative({ replace_text: () => ({ success: false, data: null, error: "未找到匹配文本" }), create_checkpoint: (a) => ({ runId: a.runId }) });
  const result = await runAgent("改 a.ts", { providerId: "anthropic", model: "claude-x", workspacePath: W, mode: "fullauto" });
  assert.equal(provider.requests.length, 4);
  for (const request of provider.requests) assert.equal(emptyAssistant(request.body), false, request.body);
  assert.ok(provider.requests[2].body.includes(EMPTY_ANSWER_PLACEHOLDER));
  assert.ok(result.text.endsWith("结束"));
  assert.equal(result.editIncomplete, true);
});
