import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { fakeNative } from "../native/testing/fakeInvoke";
import { validPlanPath, validatePlanGraph } from "../verification/planContract";
import { createPlanProgress, interruptPlan, parsePlan, planningHandoff } from "./planMode";
import type { PlanRecord } from "./planMode";
import { runAgent } from "./runAgent";
import { resetLoopServices, setLoopServices } from "./services";
import { requestText, toolCall, useScriptedModel } from "./testing/scriptedModel";
import type { Step } from "./testing/scriptedModel";
import type { ToolResult } from "./types";

const W = "/work/ws";

afterEach(() => {
  setInvokeBackend(undefined);
  resetLoopServices();
});

const block = (plan: unknown) => "调研完毕。\n```plan\n" + JSON.stringify(plan) + "\n```";

const oneStep = (checks: unknown[], extra: Record<string, unknown> = {}) =>
  block({
    summary: "改 a",
    steps: [{ text: "写入 a.txt", acceptance: "a.txt 含 ok", paths: ["a.txt"], checks, ...extra }],
  });

test("the plan format: blocks, contracts and the list form", () => {
  const ten = block({ summary: "  十步 ", steps: Array.from({ length: 10 }, (_, i) => ({ text: "第" + i + "步" })) });
  const parsed = parsePlan(ten);
  assert.equal(parsed?.steps.length, 8);
  assert.equal(parsed?.summary, "十步");

  const outside = block({
    steps: [
      { text: "一", paths: ["a.ts"] },
      { text: "二", paths: ["b.ts"], checks: [{ kind: "file_exists", path: "c.ts" }] },
    ],
  });
  assert.equal(parsePlan(outside), undefined, "a file check outside the step's paths rejects the block");
  const withList = outside + "\n\n# 备用\n1. **先读** 文件\n2) 再改\n- 最后测试";
  const fallback = parsePlan(withList);
  assert.deepEqual(fallback?.steps, ["先读 文件", "再改", "最后测试"]);
  assert.deepEqual(fallback?.contracts, [{}, {}, {}]);
  assert.equal(parsePlan("只有一行\n- 一步"), undefined);
  assert.equal(parsePlan("```plan\n{\"steps\":[{\"text\":\"未闭合\"}]}")?.steps[0], "未闭合");
  assert.equal(parsePlan(block({ steps: [{ text: "x" }] }))?.summary, "按以下步骤推进：");

  const paths: [string, boolean][] = [
    ["src/a.ts", true], ["/abs", false], ["a\\b", false], ["a/../b", false], ["a/./b", false], ["c:x", false],
    ["con", false], ["dir/NUL.txt", false], ["console.ts", true], ["trail./x", false], ["x ", false], ["", false],
  ];
  for (const [path, valid] of paths) assert.equal(validPlanPath(path), valid, path);
});

test("the plan graph", () => {
  const steps = (deps: string[][], ids = deps.map((_, i) => "s" + i)) => ({ steps: deps.map((d, i) => ({ id: ids[i], dependsOn: d })) });
  assert.deepEqual(validatePlanGraph(steps([[], ["s0"]])), []);
  assert.deepEqual(validatePlanGraph(steps([["s1"], ["s0"]])), ["步骤依赖存在循环"]);
  assert.deepEqual(validatePlanGraph(steps([["s9"]])), ["依赖 s9 不存在"]);
  assert.deepEqual(validatePlanGraph(steps([[], []], ["s", "s"])), ["步骤身份为空或重复"]);
});

test("plan mode without a confirmation dialog ends right after research", async () => {
  fakeNative({});
  const model = useScriptedModel([{ text: oneStep([{ kind: "file_contains", path: "a.txt", text: "ok" }]) }]);
  const result = await runAgent("改 a", { providerId: "openai", model: "m", workspacePath: W, mode: "plan" });
  assert.equal(result.text, "已取消本次改动。你的意见：界面未接入计划确认");
  assert.equal(result.planRejected, true);
  assert.equal(result.planApproved, false);
  assert.equal(result.mutated, false);
  assert.equal(model.requests.length, 1);
});

test("a cyclic plan ends the run", async () => {
  fakeNative({});
  const cyclic = block({ steps: [{ text: "一", dependsOn: ["1"] }, { text: "二", dependsOn: ["0"] }] });
  useScriptedModel([{ text: cyclic }]);
  await assert.rejects(
    runAgent("改", { providerId: "openai", model: "m", workspacePath: W, mode: "plan", onPlanReady: () => ({ kind: "approve" }) }),
    { message: "步骤依赖存在循环" },
  );
});

test("a research round without a plan asks once more; two without end as planning failed", async () => {
  fakeNative({});
  const model = useScriptedModel([{ text: "我还需要想想" }, { text: "仍然没有" }]);
  const result = await runAgent("改", { providerId: "openai", model: "m", workspacePath: W, mode: "plan" });
  assert.equal(result.planningFailed, true);
  assert.ok(requestText(model.requests[1]).includes("请基于已有调研，按系统提示的结构输出一个 ```plan JSON 代码块。"));
});

// An approved single-step plan: the model writes, reports done, and the engine checks.
async function approvedRun(content: string, steps: Step[], hookContexts?: Record<string, unknown>[]) {
  let file = "";
  const guarded: Record<string, unknown>[] = [];
  fakeNative({
    write_file: (a) => {
      file = String(a.content);
      return { success: true, data: null, error: null };
    },
    // The step's own file goes through the guarded edit against the plan's snapshot.
    guarded_task_edit: (a) => {
      file = String((a.arguments as { content: string }).content);
      guarded.push(a);
      return { workspaceIdentity: "w", files: [{ path: "a.txt", fingerprint: "sha256:" + "b".repeat(64) }] };
    },
    read_file: () => ({ success: true, data: file, error: null }),
    path_exists: () => ({ success: true, data: file !== "", error: null }),
    capture_task_snapshot: () => ({ workspaceIdentity: "w", files: [{ path: "a.txt", fingerprint: "missing" }] }),
    verify_task_snapshot: () => null,
    exec_command: () => ({ success: true, exit_code: 0, stdout: "", stderr: "", cancelled: false, workspace_changes: { complete: true, total: 0 } }),
    create_checkpoint: (a) => ({ runId: a.runId }),
  });
  const plans: PlanRecord[] = [];
  const results: ToolResult[] = [];
  const all: [string, ToolResult][] = [];
  let ids = { runId: "", planId: "", attemptId: "", stepId: "" };
  const report = (status: string, evidence?: string): Step => () => ({
    toolCalls: [toolCall("update_plan_step", { ...ids, status, ...(evidence ? { evidence } : {}) })],
  });
  const script: Step[] = [
    { text: oneStep([{ kind: "file_contains", path: "a.txt", text: "ok" }]) },
    report("doing"),
    { toolCalls: [toolCall("write_file", { path: "a.txt", content })] },
    report("done", "写好了"),
    ...steps,
  ];
  const model = useScriptedModel(script, { text: "总结" });
  if (hookContexts) {
    setLoopServices({
      runHooks: async (event, context) => {
        hookContexts.push({ event, ...context });
        return { ran: false, results: [] };
      },
    });
  }
  const result = await runAgent("改 a", {
    providerId: "openai",
    model: "m",
    workspacePath: W,
    mode: "plan",
    onApprovalRequest: () => "approve",
    onPlanReady: (draft) => {
      const record = (draft as { record: PlanRecord }).record;
      ids = { runId: record.runId, planId: record.planId, attemptId: record.attemptId, stepId: record.steps[0].id };
      return { kind: "approve" };
    },
    onPlanUpdate: (plan) => plans.push(plan as PlanRecord),
    onToolCall: (call, r) => {
      all.push([call.name, r]);
      if (call.name === "update_plan_step") results.push(r);
    },
  });
  return { result, plans, results, all, model, guarded };
}

test("a step reported done passes only when its own check passes", async () => {
  // The edit still needs a passing project check before the plan counts as done.
  const good = await approvedRun("ok!", [{ toolCalls: [toolCall("exec_command", { cmd: "npm", args: ["test"], verification: true })] }]);
  assert.equal(good.results[1].success, true);
  assert.equal(good.result.planApproved, true);
  const final = good.result.plan as PlanRecord;
  assert.equal(final.status, "done");
  assert.equal(final.steps[0].s, "done");
  assert.ok(good.model.requests[1].tools.includes("update_plan_step"));
  assert.equal(good.result.rejectedCalls, 0);
  assert.equal(good.guarded.length, 1);
  assert.deepEqual(good.guarded[0].allowedPaths, ["a.txt"]);
  assert.equal(final.safety?.blockedReason, undefined, "a guarded edit keeps safe retries possible");

  const bad = await approvedRun("nope", []);
  assert.equal(bad.results[1].success, false);
  assert.equal(bad.results[1].error, "模型报告，非独立验收：报告已保存，但本步骤独立验收尚未通过");
  const record = bad.result.plan as PlanRecord;
  assert.equal(record.status, "interrupted");
  assert.equal(record.steps[0].s, "doing");
  assert.equal(record.steps[0].failureReason, "本步骤独立验收失败或预算耗尽");
  assert.ok(bad.result.text.includes("计划未完成：写入 a.txt"));
  assert.ok(requestText(bad.model.requests[5]).includes("已批准计划尚未完成，不能仅报告调用工具后结束。剩余步骤："));
});

test("the tracker: report validation, dependencies, re-opening and interruption", () => {
  const record: PlanRecord = {
    planId: "p", attemptId: "t", runId: "r", summary: "", status: "approved", attempts: [],
    steps: [
      { id: "p:step-0", text: "一", s: "done", paths: ["a.ts"], acceptance: "x", checks: [{ kind: "file_exists", path: "a.ts" }] },
      { id: "p:step-1", text: "二", s: "todo", dependsOn: ["p:step-0"] },
      { id: "p:step-2", text: "三", s: "todo", paths: ["b.ts"] },
    ],
  };
  const published: PlanRecord[] = [];
  const tracker = createPlanProgress(record, (next) => published.push(next));
  const ids = { runId: "r", planId: "p", attemptId: "t" };
  const errors: [Record<string, unknown>, string][] = [
    [{ ...ids, stepId: "p:step-1", status: "done" }, "完成说明必须为 1 至 4000 字符"],
    [{ ...ids, planId: "q", stepId: "p:step-1", status: "doing" }, "planId 不属于当前批准尝试"],
    [{ runId: "r", stepId: "p:step-1", status: "doing" }, "缺少当前尝试身份"],
    [{ ...ids, stepId: "nope", status: "doing" }, "步骤 ID 不属于当前批准计划"],
    [{ ...ids, stepId: "p:step-1", status: "finished" }, "无效步骤状态"],
  ];
  for (const [args, message] of errors) assert.throws(() => tracker.update(args), { message });
  tracker.invalidateAffected(["a.ts"]);
  const reopened = tracker.snapshot();
  assert.equal(reopened.steps[0].s, "todo");
  assert.equal(reopened.steps[0].failureReason, "验收后相关文件或依赖发生变化，需要重新验收");
  assert.throws(() => tracker.update({ ...ids, stepId: "p:step-1", status: "doing" }), {
    message: "必要依赖尚未验收通过：p:step-0。请先重新验收这些步骤，再继续 p:step-1。",
  });
  tracker.update({ ...ids, stepId: "p:step-2", status: "doing" });
  tracker.setSafety({ baseline: {}, current: {} });
  tracker.afterToolCall({ id: "w", name: "write_file", arguments: { path: "elsewhere.ts" } }, { success: true }, ["elsewhere.ts"]);
  assert.equal(tracker.snapshot().safety?.blockedReason, "执行过范围外或未隔离操作，无法证明副作用范围，分项重试已阻断");
  tracker.observe("write_file", false, "");
  assert.equal(tracker.snapshot().steps[2].failureReason, "工具执行失败");
  assert.throws(() => tracker.accept("p:step-2", true, ""), { message: "验收不属于当前批准步骤" });
  const interrupted = interruptPlan({ ...tracker.snapshot(), attempts: [{ attemptId: "t", status: "running" }] }, "停止") as PlanRecord;
  assert.equal(interrupted.status, "interrupted");
  assert.equal(interrupted.attempts[0].status, "interrupted");
  assert.equal(interrupted.steps[2].s, "todo");
  assert.deepEqual(interruptPlan(interrupted, "再次"), interrupted, "an interrupted plan stays as it is");
  assert.ok(published.length > 0);
});

test("the research hand-off keeps newest records within budget, in order", () => {
  const text = planningHandoff([
    { role: "system", content: "系统" },
    { role: "user", content: "任务" },
    { role: "assistant", content: "读", toolExchange: [{ call: { id: "1", name: "read_file", arguments: {} }, content: "x".repeat(5000), isError: false }] },
  ]);
  const records = JSON.parse(text.slice(text.indexOf("\n") + 1)) as { role: string; text: string }[];
  assert.deepEqual(records.map((r) => r.role), ["user", "assistant"]);
  assert.equal(records[1].text.length, 4000);
  assert.equal(planningHandoff([{ role: "system", content: "x" }]), "");
});

test("while the active step is done, a further edit is refused until another step is chosen", async () => {
  const hooks: Record<string, unknown>[] = [];
  const { all, result } = await approvedRun("ok!", [{ toolCalls: [toolCall("write_file", { path: "a.txt", content: "again" })] }], hooks);
  const plan = result.plan as PlanRecord;
  const before = hooks.find((context) => context.event === "before_tool" && context.toolName === "write_file");
  assert.equal(before?.planId, plan.planId, "tool hooks of a plan run name its plan and attempt");
  assert.equal(before?.attemptId, plan.attemptId);
  const writes = all.filter(([name]) => name === "write_file").map(([, r]) => r);
  assert.equal(writes.length, 2);
  assert.equal(writes[0].success, true);
  assert.equal(writes[1].error, "当前步骤已验收完成，请先显式选择未完成步骤");
  assert.equal((result.plan as PlanRecord).steps[0].s, "done", "the refusal does not re-open the step");
});
