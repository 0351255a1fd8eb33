// The retry of failed steps of an interrupted plan. It re-executes only those steps (and
// their unfinished dependencies), only inside the files they declared, after proving
// with the plan's snapshots that nothing else moved; whenever it cannot prove that, it
// refuses. A retry key is used once per process and one retry runs per workspace.
import { createRetryAttempt, retryToolAllowed, verifyTaskSnapshot } from "../tools/taskSafety";
import type { PlanRecordLike, PlanStepLike } from "../tools/taskSafety";
import { isPlainObject } from "../tools/types";
import type { ToolCall } from "../tools/types";
import { randomUuid } from "../tools/uuid";
import { validPlanPath, validatePlanGraph } from "../verification/planContract";
import { workspaceAdmission } from "../workspace/workspaceAdmission";
import type { WorkspaceLease } from "../workspace/workspaceAdmission";
import { throwIfAborted } from "./abort";
import { createPlanProgress, interruptPlan, settlePlan } from "./planMode";
import { joinThinking } from "./runAgent";
import type { PlanAttempt, PlanProgress, PlanRecord, PlanStep } from "./planMode";
import { appendProjectInstructions, getDefaultSystemPrompt } from "./prompts";
import { runToolLoop } from "./toolLoop";
import type { AgentRunOptions, AgentRunResult, RouteUsage, RunUsage } from "./types";

export const RETRY_NOTE_REJECTED = "用户未批准本次分项重试，未执行操作";
export const RETRY_SCOPE_REFUSAL = "工具不属于当前重试步骤的文件范围；命令、MCP、进程、Git及已完成项禁止重放";
export const RETRY_BUDGET_SPENT = "分项重试工具与验收预算已耗尽";
const FINGERPRINT = /^(?:missing|sha256:[0-9a-f]{64})$/;
const MAX_ATTEMPTS = 3;

export interface RetryEligibility {
  allowed: boolean;
  stepIds: string[];
  reasons: string[];
}

function snapshotEntries(snapshot: unknown, path: string): unknown[] {
  const files = isPlainObject(snapshot) && Array.isArray(snapshot.files) ? snapshot.files : [];
  return files.filter((file) => isPlainObject(file) && file.path === path);
}

function identityOf(snapshot: unknown): unknown {
  return isPlainObject(snapshot) ? snapshot.workspaceIdentity : undefined;
}

export function inspectFailedTaskRetry(plan: unknown, sessionId: string | undefined, workspace: string | undefined): RetryEligibility {
  const reasons: string[] = [];
  const add = (reason: string) => {
    if (reasons.indexOf(reason) < 0) reasons.push(reason);
  };
  const record = (isPlainObject(plan) ? plan : {}) as unknown as PlanRecord;
  const steps: PlanStep[] = Array.isArray(record.steps) ? record.steps : [];
  const attempts: PlanAttempt[] = Array.isArray(record.attempts) ? record.attempts : [];
  const byId = (id: string) => steps.find((step) => step.id === id);
  if (!isPlainObject(plan) || !record.planId || !record.attemptId || !record.runId || !record.sessionId) add("旧计划缺少稳定任务或尝试身份");
  if (record.sessionId !== sessionId) add("原会话身份不匹配");
  if (typeof workspace !== "string" || workspace.trim() === "" || workspace !== record.workspace) add("原工作区已变化或失效");
  if (record.status === "approved" || record.status === "pending") add("当前任务仍在执行或等待审批");
  const current = attempts.find((attempt) => attempt.attemptId === record.attemptId);
  const failed = steps.filter((step) => !!step.failureReason && step.s !== "done");
  const retry: string[] = [];
  for (const step of failed) {
    const evidence = (step.evidenceRefs ?? []).some((ref) => ref.status === "failed" && ref.attemptId === record.attemptId);
    if (!evidence) add("步骤 " + step.id + " 缺少本次失败证据");
    if (!step.acceptance) add("步骤 " + step.id + " 缺少验收条件");
    if (retry.indexOf(step.id) < 0) retry.push(step.id);
  }
  if (failed.length === 0) add("没有具备失败记录的分项；未验收不等于执行失败");
  if (attempts.length >= MAX_ATTEMPTS) add("已达到三次尝试上限");
  for (const error of validatePlanGraph(record)) add(error);
  if (record.status !== "interrupted") add("仅允许重试已中断任务");
  if (!current || current.runId !== record.runId || current.status !== "interrupted") add("原尝试记录缺失或尚未结束");
  const baseline = record.safety?.baseline;
  const now = record.safety?.current;
  if (!baseline || !now || identityOf(baseline) === undefined || identityOf(baseline) !== identityOf(now)) {
    add("缺少一致的原目录身份与文件前像快照");
  }
  if (record.safety?.blockedReason) add(record.safety.blockedReason);
  // The retry set: the failed steps and, recursively, their unfinished dependencies.
  for (let i = 0; i < retry.length; i++) {
    for (const dep of byId(retry[i])?.dependsOn ?? []) {
      const target = byId(dep);
      if (!target) add("依赖 " + dep + " 不存在");
      else if (target.s !== "done" && retry.indexOf(dep) < 0) retry.push(dep);
    }
  }
  const donePaths = steps.filter((step) => step.s === "done").flatMap((step) => step.paths ?? []);
  for (const id of retry) {
    const step = byId(id);
    if (!step) continue;
    const paths = step.paths ?? [];
    const checks = step.checks ?? [];
    if (!step.acceptance || paths.length === 0 || !paths.every(validPlanPath) || checks.length === 0) {
      add("步骤 " + id + " 缺少有效范围或独立验收");
    }
    if (checks.some((check) => check.kind === "command" || paths.indexOf(check.path) < 0)) add("步骤 " + id + " 包含未隔离命令或范围外验收");
    for (const path of paths) {
      if (donePaths.indexOf(path) >= 0) add("路径 " + path + " 与已完成步骤重叠，需重新规划而非局部重试");
      for (const snapshot of [baseline, now]) {
        const entries = snapshotEntries(snapshot, path);
        const fingerprint = entries.length === 1 && isPlainObject(entries[0]) ? entries[0].fingerprint : undefined;
        if (typeof fingerprint !== "string" || !FINGERPRINT.test(fingerprint)) add("路径 " + path + " 缺少有效前像或现状证据");
      }
    }
  }
  const order = steps.map((step) => step.id).filter((id) => retry.indexOf(id) >= 0);
  return { allowed: reasons.length === 0, stepIds: reasons.length === 0 ? order : [], reasons };
}

// ---- admission --------------------------------------------------------------------------

const running = new Map<string, Promise<AgentRunResult>>();
const retried = new Set<string>();
const busyWorkspaces = new Set<string>();
// The retry record built for an admitted retry, by the caller's retry plan.
const admittedRecords = new WeakMap<object, PlanRecord>();

function workspaceKey(path: string): string {
  return path.split("\\").join("/").toLowerCase();
}

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export function admitRetry(
  options: AgentRunOptions,
  run: (lease: WorkspaceLease) => Promise<AgentRunResult>,
): Promise<AgentRunResult> {
  const plan = options.retryPlan as PlanRecord;
  const eligibility = inspectFailedTaskRetry(plan, options.sessionId, options.workspacePath);
  if (!eligibility.allowed) return Promise.reject(new Error(eligibility.reasons.join("；")));
  const key = plan.sessionId + ":" + plan.planId + ":" + plan.attemptId;
  const joined = running.get(key);
  if (joined) return joined;
  if (retried.has(key)) return Promise.reject(new Error("该尝试已经重试，请查看最新任务记录"));
  const workspace = workspaceKey(options.workspacePath as string);
  if (busyWorkspaces.has(workspace)) return Promise.reject(new Error("原工作区已有重试执行中"));
  try {
    throwIfAborted(options.signal);
  } catch (error) {
    return Promise.reject(error);
  }
  const lease = workspaceAdmission.acquire(options.workspacePath as string, false);
  busyWorkspaces.add(workspace);
  const execution = (async () => {
    try {
      await lease.bindNative();
      throwIfAborted(options.signal);
      await verifyTaskSnapshot(options.workspacePath, plan.safety?.current);
      const record = createRetryAttempt(plan as unknown as PlanRecordLike, eligibility.stepIds, options.runId ?? randomUuid()) as unknown as PlanRecord;
      retried.add(key);
      if (isPlainObject(options.retryPlan)) admittedRecords.set(options.retryPlan, record);
      if (options.onPlanUpdate) options.onPlanUpdate(copy(record));
      return await run(lease);
    } finally {
      lease.release();
      busyWorkspaces.delete(workspace);
      running.delete(key);
    }
  })();
  running.set(key, execution);
  return execution;
}

// ---- retry mode -------------------------------------------------------------------------

function attemptOf(record: PlanRecord): PlanAttempt | undefined {
  return record.attempts.find((attempt) => attempt.attemptId === record.attemptId);
}

// The retry rules of the loop: only file tools on the active step's paths, and file
// edits as guarded edits against the plan's snapshot.
function retryTracker(record: PlanRecord, options: AgentRunOptions, publish: (record: PlanRecord) => void): PlanProgress {
  const scope = attemptOf(record)?.stepIds ?? [];
  const progress = createPlanProgress(record, publish, scope);
  const calls = { count: 0 };
  return {
    ...progress,
    beforeToolCall(call: ToolCall): string | undefined {
      calls.count += 1;
      const attempt = attemptOf(progress.snapshot());
      if (calls.count > (attempt?.budget ?? 24)) return RETRY_BUDGET_SPENT;
      progress.recordAttemptCall();
      if (!retryToolAllowed(call, progress.activeStep() as unknown as PlanStepLike | undefined)) return RETRY_SCOPE_REFUSAL;
      return undefined;
    },
  };
}

export async function runRetryMode(_message: string, options: AgentRunOptions): Promise<AgentRunResult> {
  const given = isPlainObject(options.retryPlan) ? admittedRecords.get(options.retryPlan) : undefined;
  if (!given) throw new Error("原尝试记录缺失或尚未结束");
  let record: PlanRecord = copy(given);
  const usage: RunUsage = { inputTokens: 0, outputTokens: 0, estimated: false };
  const usageByRoute: RouteUsage[] = [];
  const thinkingParts: string[] = [];
  const stepIds = attemptOf(record)?.stepIds ?? [];
  const publish = (next: PlanRecord) => {
    record = next;
    if (options.onPlanUpdate) options.onPlanUpdate(copy(next));
  };
  const draft = { summary: record.summary, steps: record.steps.map((step) => step.text), record: copy(record) };
  const decision = options.onPlanReady ? await options.onPlanReady(draft) : undefined;
  throwIfAborted(options.signal);
  const approved = isPlainObject(decision) ? decision.kind === "approve" : decision === "approve";
  if (!approved) {
    const interrupted = interruptPlan(record, RETRY_NOTE_REJECTED) as PlanRecord;
    const attempt = attemptOf(interrupted);
    if (attempt) {
      attempt.status = "interrupted";
      attempt.reason = RETRY_NOTE_REJECTED;
      attempt.endedAt = Date.now();
    }
    publish(interrupted);
    return {
      text: RETRY_NOTE_REJECTED, thinking: "", providerId: options.providerId ?? "", model: options.model ?? "", usage, usageByRoute: [],
      contextTokens: 0, switched: false, toolCalls: 0, successfulToolCalls: 0, rejectedCalls: 0, mutated: false,
      plan: interrupted, planRejected: true,
    };
  }
  await verifyTaskSnapshot(options.workspacePath, record.safety?.current);
  record.status = "approved";
  const attempt = attemptOf(record);
  if (attempt) attempt.status = "running";
  publish(copy(record));
  const tracker = retryTracker(record, options, publish);
  const selected = record.steps.filter((step) => stepIds.indexOf(step.id) >= 0);
  const rounds = typeof options.maxIterations === "number" && options.maxIterations > 0 ? options.maxIterations : 12;
  const loop = await runToolLoop({
    ...options,
    messages: [
      { role: "system", content: appendProjectInstructions(getDefaultSystemPrompt(), options.projectInstructions) },
      {
        role: "user",
        content:
          "执行已批准的失败分项重试，不重做整个任务。\n" +
          "原任务：" + record.summary + "\n" +
          "本次范围与历史证据：" + JSON.stringify(selected) + "\n" +
          "已完成步骤不得重放或修改。只能使用当前步骤 paths 中的 read_file/search_content/write_file/write_binary_file/replace_text/delete_file。禁止shell、Git、MCP、进程。\n" +
          "先用 update_plan_step 报告 doing；修复后报告 done 和 evidence，由独立验收器检查。每次更新携带 runId=" + record.runId + "、planId=" + record.planId + "、attemptId=" + record.attemptId + "。\n" +
          "工具与验收合计最多 24 次，最多 12 轮请求。范围外未完成步骤不属于此次重试，不得宣称全计划完成。",
      },
    ],
    policy: "plan",
    retry: true,
    maxIterations: Math.min(12, Math.max(1, Math.floor(rounds))),
    maxContextTokens: options.maxContextTokens ?? 200_000,
    usagePhase: "executor",
    autoVerifyAfterEdits: false,
    consumeSteeringMessages: undefined,
    usage,
    usageByRoute,
    thinkingParts,
    planProgress: tracker,
  });
  const { record: final } = settlePlan(tracker, loop, true);
  publish(final);
  return {
    ...loop,
    planIncomplete: loop.planIncomplete || tracker.incomplete() || undefined,
    thinking: joinThinking(thinkingParts),
    usage,
    usageByRoute,
    plan: final,
    planApproved: true,
  };
}
