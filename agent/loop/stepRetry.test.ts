import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { fakeNative } from "../native/testing/fakeInvoke";
import type { PlanRecord } from "./planMode";
import { runAgent } from "./runAgent";
import { resetLoopServices, setLoopServices } from "./services";
import { inspectFailedTaskRetry } from "./stepRetry";
import { scriptedModel, toolCall } from "./testing/scriptedModel";
import type { Step } from "./testing/scriptedModel";

const W = "/work/ws";
const FP = "sha256:" + "a".repeat(64);

afterEach(() => {
  setInvokeBackend(undefined);
  resetLoopServices();
});

function interrupted(change: (plan: PlanRecord) => void = () => undefined): PlanRecord {
  const snapshot = { workspaceIdentity: "w", files: [{ path: "a.txt", fingerprint: FP }, { path: "b.txt", fingerprint: "missing" }] };
  const plan: PlanRecord = {
    planId: "p", attemptId: "t1", runId: "r1", sessionId: "s", workspace: W, summary: "两步", status: "interrupted",
    steps: [
      { id: "p:step-0", text: "一", s: "done", acceptance: "a", paths: ["a.txt"], checks: [{ kind: "file_exists", path: "a.txt" }] },
      {
        id: "p:step-1", text: "二", s: "doing", acceptance: "b", paths: ["b.txt"], checks: [{ kind: "file_contains", path: "b.txt", text: "ok" }],
        failureReason: "验收未通过",
        evidenceRefs: [{ id: "e", attemptId: "t1", tool: "acceptance:file", status: "failed", summary: "x" }],
      },
    ],
    attempts: [{ attemptId: "t1", runId: "r1", status: "interrupted", stepIds: ["p:step-0", "p:step-1"], toolCalls: 3, startedAt: 1 }],
    safety: { baseline: snapshot, current: snapshot },
  };
  change(plan);
  return plan;
}

test("retry eligibility: reasons in order, the retry set in plan order", () => {
  assert.deepEqual(inspectFailedTaskRetry(interrupted(), "s", W), { allowed: true, stepIds: ["p:step-1"], reasons: [] });
  const cases: { name: string; change: (plan: PlanRecord) => void; session?: string; workspace?: string; reason: string }[] = [
    { name: "other session", change: () => undefined, session: "x", reason: "原会话身份不匹配" },
    { name: "other workspace", change: () => undefined, workspace: "/other", reason: "原工作区已变化或失效" },
    { name: "still running", change: (p) => (p.status = "approved"), reason: "当前任务仍在执行或等待审批" },
    { name: "no evidence", change: (p) => (p.steps[1].evidenceRefs = []), reason: "步骤 p:step-1 缺少本次失败证据" },
    { name: "nothing failed", change: (p) => delete p.steps[1].failureReason, reason: "没有具备失败记录的分项；未验收不等于执行失败" },
    {
      name: "three attempts",
      change: (p) => p.attempts.unshift({ ...p.attempts[0], attemptId: "a" }, { ...p.attempts[0], attemptId: "b" }),
      reason: "已达到三次尝试上限",
    },
    { name: "overlap with a done step", change: (p) => (p.steps[1].paths = ["b.txt", "a.txt"]), reason: "路径 a.txt 与已完成步骤重叠，需重新规划而非局部重试" },
    { name: "a command check", change: (p) => (p.steps[1].checks = [{ kind: "command", cmd: "npm", args: [] }]), reason: "步骤 p:step-1 包含未隔离命令或范围外验收" },
    { name: "blocked safety", change: (p) => (p.safety!.blockedReason = "执行过未隔离的命令验收，不能安全分项重试"), reason: "执行过未隔离的命令验收，不能安全分项重试" },
    { name: "identities differ", change: (p) => (p.safety!.current = { workspaceIdentity: "z", files: [] }), reason: "缺少一致的原目录身份与文件前像快照" },
  ];
  for (const c of cases) {
    const verdict = inspectFailedTaskRetry(interrupted(c.change), c.session ?? "s", c.workspace ?? W);
    assert.equal(verdict.allowed, false, c.name);
    assert.ok(verdict.reasons.indexOf(c.reason) >= 0, c.name + ": " + verdict.reasons.join(" | "));
  }
});

test("a retry key runs once: concurrent requests share it, a later one is refused", async () => {
  let release: () => void = () => undefined;
  const gate = new Promise<void>((resolve) => (release = resolve));
  fakeNative({
    workspace_lock_acquire: () => ({ leaseId: "l" }),
    workspace_lock_bind: () => null,
    workspace_lock_release: () => null,
    verify_task_snapshot: async () => {
      await gate;
      return null;
    },
  });
  const steps: Step[] = [];
  setLoopServices({ streamChatDetailed: scriptedModel(steps, { text: "x" }).chat });
  const plan = interrupted();
  const options = { sessionId: "s", workspacePath: W, retryPlan: plan, providerId: "openai", model: "m" };
  const first = runAgent("重试", options);
  const second = runAgent("重试", { ...options });
  release();
  const [a, b] = await Promise.all([first, second]);
  assert.equal(a, b, "both callers receive the same execution");
  assert.equal(a.planRejected, true, "without approval nothing runs");
  assert.ok(a.text.endsWith("用户未批准本次分项重试，未执行操作"), a.text);
  await assert.rejects(runAgent("重试", options), { message: "该尝试已经重试，请查看最新任务记录" });
});

test("an approved retry edits only its step's file through the guarded edit", async () => {
  const sent = fakeNative({
    workspace_lock_acquire: () => ({ leaseId: "l" }),
    workspace_lock_bind: () => null,
    workspace_lock_release: () => null,
    verify_task_snapshot: () => null,
    guarded_task_edit: () => ({ workspaceIdentity: "w", files: [{ path: "a.txt", fingerprint: FP }, { path: "b.txt", fingerprint: FP }] }),
    read_file: () => ({ success: true, data: "ok", error: null }),
  });
  const plan = interrupted((p) => (p.planId = "p2"));
  let ids = { runId: "", planId: "", attemptId: "" };
  const report = (status: string, evidence?: string): Step => () => ({
    toolCalls: [toolCall("update_plan_step", { ...ids, stepId: "p:step-1", status, ...(evidence ? { evidence } : {}) })],
  });
  const model = scriptedModel(
    [
      report("doing"),
      { toolCalls: [toolCall("write_file", { path: "a.txt", content: "no" }), toolCall("write_file", { path: "b.txt", content: "ok" })] },
      report("done", "修好了"),
    ],
    { text: "完成" },
  );
  setLoopServices({ streamChatDetailed: model.chat });
  const result = await runAgent("重试", {
    sessionId: "s", workspacePath: W, retryPlan: plan, providerId: "openai", model: "m", mode: "fullauto",
    onApprovalRequest: () => "approve-all",
    onPlanReady: (draft) => {
      const record = (draft as { record: PlanRecord }).record;
      ids = { runId: record.runId, planId: record.planId, attemptId: record.attemptId };
      return { kind: "approve" };
    },
  });
  assert.equal(result.planApproved, true);
  const record = result.plan as PlanRecord;
  assert.equal(record.parentAttemptId, "t1");
  assert.equal(record.steps[1].s, "done");
  // The accepted step is done, but an edit without a project check leaves the outcome
  // incomplete, so the record is interrupted again and may be considered once more.
  assert.equal(record.status, "interrupted");
  assert.equal(record.note, "改动尚未验证");
  const edits = sent.filter(([name]) => name === "guarded_task_edit");
  assert.equal(edits.length, 1, "the write outside the step's files is refused");
  assert.deepEqual(edits[0][1].allowedPaths, ["b.txt"]);
  assert.ok(!sent.some(([name]) => name === "write_file"));
});
