// The two judgements that close every agent run. `taskOutcome` decides from the result's
// flags, never from the model's summary, whether the task is complete; the execution-
// failure kind of an error decides its exit code. An unconfirmed stop of a git process
// travels with the error (its fact, context and follow-up failures) so that nothing later
// claims the process was stopped. Associations live in WeakMaps: they never change the
// error's message and go away with the error.

export interface VerificationCheckLike {
  [key: string]: unknown;
}

export interface VerificationRecord {
  status?: string;
  attempts?: number;
  testFailureCount?: number;
  diagnosticCount?: number;
  command?: string;
  args?: unknown[];
  checks?: unknown[];
  failedTests?: unknown[];
  diagnosticPreview?: unknown[];
  [key: string]: unknown;
}

export interface OutcomeFlags {
  planningFailed?: boolean;
  stalled?: boolean;
  summaryFailure?: string;
  budgetExhausted?: boolean;
  planRejected?: boolean;
  rejectedCalls?: number;
  verification?: VerificationRecord;
  commandIncomplete?: boolean;
  editIncomplete?: boolean;
  planIncomplete?: boolean;
}

export interface TaskOutcome {
  incomplete: boolean;
  reason: string;
  label: string;
}

export function taskOutcome(result: OutcomeFlags): TaskOutcome {
  const status = result.verification ? result.verification.status : undefined;
  let reason = "";
  if (result.planningFailed) reason = "未生成可执行计划，任务待继续";
  else if (result.stalled) reason = "相同工具调用连续失败，任务待继续";
  else if (result.summaryFailure) reason = "最终总结未生成：" + result.summaryFailure;
  else if (result.budgetExhausted) reason = "执行预算耗尽，任务待继续";
  else if (result.planRejected || (result.rejectedCalls ?? 0) > 0) reason = "用户拒绝计划或工具，任务未完成";
  else if (status === "failed") reason = "项目验证失败";
  else if (result.commandIncomplete) reason = "命令执行失败尚未恢复，任务未完成";
  else if (status === "not-run") reason = "改动尚未验证";
  else if (result.editIncomplete) reason = "文件编辑失败尚未恢复，任务未完成";
  else if (result.planIncomplete) reason = "计划仍有未完成步骤";
  const incomplete = reason !== "";
  // The label has its own order: a failed summary or a rejected plan says more to the
  // user than the first reason does.
  let label = "已完成";
  if (result.planningFailed) label = "计划未生成";
  else if (result.summaryFailure) label = "总结未生成";
  else if (result.planRejected) label = "已取消";
  else if (status === "failed") label = "验证失败";
  else if (result.commandIncomplete) label = "命令失败";
  else if (status === "not-run") label = "待验证";
  else if (result.editIncomplete) label = "编辑失败";
  else if (incomplete) label = "待继续";
  return { incomplete, reason, label };
}

export function formatVerificationMeta(verification: VerificationRecord | undefined): string {
  if (!verification) return "";
  const attempts = verification.attempts;
  if (verification.status === "passed") {
    return " · 验证通过" + (typeof attempts === "number" && attempts > 1 ? "（" + attempts + " 次）" : "");
  }
  if (verification.status === "failed") {
    const tests = verification.testFailureCount ?? 0;
    const detail = tests > 0 ? tests + " 个失败测试" : (verification.diagnosticCount ?? 0) + " 个诊断";
    const tries = typeof attempts === "number" ? " · " + attempts + " 次尝试" : "";
    return " · 验证失败（" + detail + tries + "）";
  }
  return " · 未验证";
}

function deepCopy<T>(value: T): T {
  if (Array.isArray(value)) return value.map((item) => deepCopy(item)) as unknown as T;
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value as Record<string, unknown>)) {
      Object.defineProperty(out, key, {
        value: deepCopy((value as Record<string, unknown>)[key]),
        enumerable: true,
        writable: true,
        configurable: true,
      });
    }
    return out as T;
  }
  return value;
}

export function cloneVerification(verification: VerificationRecord): VerificationRecord {
  const copy: VerificationRecord = { ...verification };
  if (Array.isArray(verification.args)) copy.args = verification.args.slice();
  if (Array.isArray(verification.failedTests)) copy.failedTests = verification.failedTests.slice();
  if (Array.isArray(verification.diagnosticPreview)) copy.diagnosticPreview = verification.diagnosticPreview.slice();
  if (Array.isArray(verification.checks)) copy.checks = deepCopy(verification.checks);
  return copy;
}

export interface TaskCompletionProjection {
  status: "err" | "done";
  badge: [string, string];
  meta: string;
  lastVerification?: VerificationRecord;
}

export function projectTaskCompletion(
  result: OutcomeFlags,
  toolCallCount: number,
  verification?: VerificationRecord,
): TaskCompletionProjection {
  const outcome = taskOutcome(result);
  const status = outcome.incomplete ? "err" : "done";
  const projection: TaskCompletionProjection = {
    status,
    badge: [status, outcome.label],
    meta: outcome.label + " · " + toolCallCount + " 次工具调用" + formatVerificationMeta(verification),
  };
  if (verification) projection.lastVerification = cloneVerification(verification);
  return projection;
}

// ---- execution failures -------------------------------------------------------------------

import {
  executionFailureExitCode,
  executionFailureKind,
  markExecutionFailure,
  type ExecutionFailureKind,
} from "./executionFailure";

export { executionFailureExitCode, executionFailureKind, markExecutionFailure, type ExecutionFailureKind };

function isObject(value: unknown): value is object {
  return (typeof value === "object" && value !== null) || typeof value === "function";
}

export interface GitStopFailure {
  kind: "git_stop_unconfirmed";
  operation: string;
  cleanup_timeout_ms: number;
  process_exited: boolean;
  stdout_eof: boolean;
  stderr_eof: boolean;
  close_received: boolean;
  stream_error: boolean;
  kill_error: string;
}

export interface StopFollowupFailure {
  stage: string;
  message: string;
}

const FOLLOWUP_MESSAGE_CHARS = 2000;

function isPlain(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function parseGitStopFailure(value: unknown): GitStopFailure | undefined {
  if (!isPlain(value)) return undefined;
  const v = value;
  if (v.kind !== "git_stop_unconfirmed") return undefined;
  if (typeof v.operation !== "string" || v.operation.trim() === "" || v.operation.length > 128) return undefined;
  const timeout = v.cleanup_timeout_ms;
  if (typeof timeout !== "number" || !Number.isInteger(timeout) || timeout < 1 || timeout > 2000) return undefined;
  if (typeof v.kill_error !== "string" || v.kill_error.length > 2000) return undefined;
  const flags = ["process_exited", "stdout_eof", "stderr_eof", "close_received", "stream_error"];
  for (const flag of flags) if (typeof v[flag] !== "boolean") return undefined;
  const fact: GitStopFailure = {
    kind: "git_stop_unconfirmed",
    operation: v.operation,
    cleanup_timeout_ms: timeout,
    process_exited: v.process_exited as boolean,
    stdout_eof: v.stdout_eof as boolean,
    stderr_eof: v.stderr_eof as boolean,
    close_received: v.close_received as boolean,
    stream_error: v.stream_error as boolean,
    kill_error: v.kill_error,
  };
  const confirmed = fact.process_exited && fact.stdout_eof && fact.stderr_eof && fact.close_received && !fact.stream_error;
  return confirmed ? undefined : fact;
}

interface StopRecord {
  fact: GitStopFailure;
  context?: unknown;
  followups: StopFollowupFailure[];
}

const stopRecords = new WeakMap<object, StopRecord>();

export function stopFollowupFailure(stage: string, failure: unknown): StopFollowupFailure {
  let message: string;
  try {
    if (failure instanceof Error) message = failure.message;
    else if (isObject(failure) && typeof (failure as { message?: unknown }).message === "string") {
      message = (failure as { message: string }).message;
    } else message = String(failure);
  } catch {
    message = "无法读取收尾错误信息";
  }
  return { stage, message: message.slice(0, FOLLOWUP_MESSAGE_CHARS) };
}

function addFollowup(record: StopRecord, followup: StopFollowupFailure): void {
  if (record.followups.some((item) => item.stage === followup.stage)) return;
  record.followups.push({ stage: followup.stage, message: String(followup.message).slice(0, FOLLOWUP_MESSAGE_CHARS) });
}

export function markStopUnconfirmed<E>(
  error: E,
  fact: GitStopFailure,
  context?: unknown,
  followups?: readonly StopFollowupFailure[],
): E {
  if (!isObject(error)) return error;
  const record: StopRecord = { fact: { ...fact }, followups: [] };
  if (context !== undefined) record.context = deepCopy(context);
  for (const followup of followups ?? []) addFollowup(record, followup);
  stopRecords.set(error, record);
  markExecutionFailure(error, "stop_unconfirmed");
  return error;
}

export function getStopUnconfirmed(error: unknown): GitStopFailure | undefined {
  const record = isObject(error) ? stopRecords.get(error) : undefined;
  return record ? { ...record.fact } : undefined;
}

export function getStopFailureContext(error: unknown): unknown {
  const record = isObject(error) ? stopRecords.get(error) : undefined;
  return record && record.context !== undefined ? deepCopy(record.context) : undefined;
}

export function getStopFollowupFailures(error: unknown): StopFollowupFailure[] {
  const record = isObject(error) ? stopRecords.get(error) : undefined;
  return record ? record.followups.map((item) => ({ ...item })) : [];
}

export function addStopFollowupFailure(error: unknown, stage: string, failure: unknown): void {
  const record = isObject(error) ? stopRecords.get(error) : undefined;
  if (!record) return;
  addFollowup(record, stopFollowupFailure(stage, failure));
}
