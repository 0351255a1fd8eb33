import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { fakeNative } from "../native/testing/fakeInvoke";
import { FOREIGN_CONTINUATION, UNFINISHED_PREFIX, createContinuationTracker, isContinuationRequest, selectContinuation } from "./continuation";
import type { ContinuationState } from "./continuation";
import { runAgent } from "./runAgent";
import { resetLoopServices, setLoopServices } from "./services";
import { scriptedModel, toolCall } from "./testing/scriptedModel";
import type { AgentRunResult, ToolCall } from "./types";

const W = "/work/ws";

afterEach(() => {
  setInvokeBackend(undefined);
  resetLoopServices();
});

const stored: ContinuationState = {
  version: 1, sessionId: "s1", workspace: W, taskId: "t", edits: [], commands: [], subAgents: [],
  dispatchFailures: [], unresolved: ["旧命令失败缺少执行身份"],
};

test("which requests continue", () => {
  const cases: [string, boolean][] = [
    ["请继续", true],
    ["继续", true],
    ["  继续修复刚才的测试", true],
    ["接着做", true],
    ["接着修复", true],
    ["接着看看", false],
    ["Continue please", true],
    ["resume", true],
    ["continued work", false],
    ["继续一个新任务", false],
    ["请继续新项目", false],
    ["接着做一个新任务", false],
    ["修一下继续按钮", false],
  ];
  for (const [text, expected] of cases) assert.equal(isContinuationRequest(text), expected, text);
});

test("selection: the stored state decides alone, older sessions fall back to their messages", () => {
  const session = { id: "s1", workspace: W, continuationState: stored };
  assert.equal(selectContinuation(session, "继续一个新任务"), undefined);
  const carried = selectContinuation(session, "请继续");
  assert.deepEqual(carried, stored);
  assert.notEqual(carried, stored, "a copy is carried");
  assert.equal(selectContinuation({ ...session, continuationState: null }, "请继续"), undefined, "an empty stored value carries nothing");
  assert.deepEqual(selectContinuation(session, "新需求", true), stored, "an explicit request needs no keyword");

  const plan = { planId: "p", status: "interrupted", steps: [{ s: "done" }, { s: "todo" }] };
  const legacy = selectContinuation({ id: "s2", workspace: W, messages: [{ plan }, { verification: { status: "passed" } }] }, "继续");
  assert.equal(legacy?.taskId, "p");
  assert.deepEqual(legacy?.plan, plan);
  assert.equal(legacy?.verification, undefined);
  const failed = selectContinuation({ id: "s3", messages: [{ verification: { status: "failed" } }] }, "继续");
  assert.equal(failed?.taskId, "legacy:s3");
  assert.equal(selectContinuation({ id: "s4", messages: [{ plan: { ...plan, status: "done" } }] }, "继续"), undefined);
});

const base = { providerId: "openai", model: "m", workspacePath: W, mode: "fullauto" as const, sessionId: "s1" };

test("a run leaving a failed command unrecovered says so and carries the command", async () => {
  fakeNative({
    exec_command: () => ({ success: false, exit_code: 1, stdout: "", stderr: "x", cancelled: false, workspace_changes: { complete: true, total: 0 } }),
  });
  const model = scriptedModel([{ toolCalls: [toolCall("exec_command", { cmd: "make", args: ["lint"] })] }], { text: "完成" });
  setLoopServices({ streamChatDetailed: model.chat });
  const states: unknown[] = [];
  const result = await runAgent("做", { ...base, onContinuationState: (state) => states.push(state) });
  assert.ok(result.text.startsWith(UNFINISHED_PREFIX + "\n\n"), result.text);
  const state = result.continuationState as ContinuationState;
  assert.equal(state.commands.length, 1);
  assert.equal(state.commands[0][1].cmd, "make");
  assert.ok(states.length >= 2, "every tool call and the end report the state");

  // The next turn continues from it: the same command must succeed before the run is clean.
  fakeNative({
    exec_command: () => ({ success: true, exit_code: 0, stdout: "", stderr: "", cancelled: false, workspace_changes: { complete: true, total: 0 } }),
  });
  const again = scriptedModel([{ toolCalls: [toolCall("exec_command", { cmd: "make", args: ["lint"] })] }], { text: "修好了" });
  setLoopServices({ streamChatDetailed: again.chat });
  const next = await runAgent("请继续", { ...base, continuationState: state });
  assert.equal(next.text, "修好了");
  assert.deepEqual((next.continuationState as ContinuationState).commands, []);
});

test("a state of another session or workspace is refused", async () => {
  setLoopServices({ streamChatDetailed: scriptedModel([{ text: "x" }]).chat });
  fakeNative({});
  for (const seed of [{ ...stored, sessionId: "other" }, { ...stored, workspace: "/elsewhere" }, { ...stored, version: 2 }]) {
    await assert.rejects(runAgent("继续", { ...base, continuationState: seed }), { message: FOREIGN_CONTINUATION });
  }
  // The same folder written another way is the same workspace.
  const tracker = createContinuationTracker({ ...stored, workspace: "/work/ws/" }, { sessionId: "s1", workspacePath: W });
  assert.ok(tracker.snapshot());
});

test("a failed dispatch leaves a debt that a later success of the same task list clears", () => {
  const tracker = createContinuationTracker(undefined, { sessionId: "s1", workspacePath: W });
  const dispatch: ToolCall = { id: "d", name: "dispatch_subagents", arguments: { tasks: [{ id: "a", title: "读" }, { title: "写" }] } };
  const facts = { verification: false, changedFiles: false };
  tracker.observeToolCall(dispatch, { success: false, error: "x" }, facts);
  const run = (text: string): AgentRunResult => ({
    text, thinking: "", usage: { inputTokens: 0, outputTokens: 0, estimated: false }, usageByRoute: [], providerId: "p", model: "m",
    switched: false, contextTokens: 0, toolCalls: 1, successfulToolCalls: 1, rejectedCalls: 0, mutated: false,
  });
  const first = tracker.finish(run("好了"));
  assert.deepEqual((first.state as ContinuationState).unresolved, ["[dispatch-debt]子任务分发失败，未产生可验收的子任务：a、写"]);
  assert.equal(first.result.planIncomplete, true);
  assert.ok(first.result.text.startsWith(UNFINISHED_PREFIX));

  const later = createContinuationTracker(first.state, { sessionId: "s1", workspacePath: W });
  later.observeToolCall({ ...dispatch, arguments: { tasks: [{ title: "写" }, { id: "a", title: "读" }].reverse() } }, { success: true }, facts);
  const second = later.finish(run("好了"));
  assert.deepEqual((second.state as ContinuationState).unresolved, []);
  assert.equal(second.result.text, "好了");
});
