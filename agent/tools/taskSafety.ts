// Task safety: the bridge to the native task snapshots that protect an approved plan's
// files, the guarded edit, and the retry attempt of failed plan steps. The plan record
// itself belongs to plan mode; only the members used here are typed.
import { invokeNative } from "../native/invoke";
import { FILE_EDITS, SCOPED_READS } from "./commandPolicy";
import type { JsonObject, ToolCall } from "./types";
import { isPlainObject } from "./types";
import { randomUuid } from "./uuid";

export interface PlanStepLike {
  id?: string;
  s?: string;
  paths?: string[];
  [key: string]: unknown;
}

export interface PlanRecordLike {
  attemptId?: string;
  steps?: PlanStepLike[];
  attempts?: unknown[];
  safety?: { baseline?: unknown; current?: unknown; blockedReason?: string };
  [key: string]: unknown;
}

export interface TaskSnapshotEntry {
  path: string;
  fingerprint: string;
  [key: string]: unknown;
}

export interface TaskSnapshotLike {
  workspaceIdentity?: string;
  files?: TaskSnapshotEntry[];
  [key: string]: unknown;
}

const MISSING_WORKSPACE = "计划缺少原工作区，不能使用默认目录";

export function planPaths(plan: PlanRecordLike): string[] {
  const out: string[] = [];
  for (const step of plan.steps ?? []) {
    for (const path of step.paths ?? []) {
      if (typeof path === "string" && out.indexOf(path) < 0) out.push(path);
    }
  }
  return out;
}

function requireWorkspace(workspacePath: string | undefined): string {
  if (typeof workspacePath !== "string" || workspacePath.trim() === "") throw new Error(MISSING_WORKSPACE);
  return workspacePath;
}

export async function captureTaskSnapshot(workspacePath: string | undefined, paths: string[]): Promise<unknown> {
  const root = requireWorkspace(workspacePath);
  return invokeNative("capture_task_snapshot", { workspacePath: root, paths });
}

export async function verifyTaskSnapshot(workspacePath: string | undefined, snapshot: unknown): Promise<void> {
  const root = requireWorkspace(workspacePath);
  await invokeNative("verify_task_snapshot", { workspacePath: root, snapshot });
}

function callPath(call: ToolCall): unknown {
  return isPlainObject(call.arguments) ? call.arguments.path : undefined;
}

function stepOwns(step: PlanStepLike, call: ToolCall): boolean {
  const path = callPath(call);
  return typeof path === "string" && Array.isArray(step.paths) && step.paths.indexOf(path) >= 0;
}

export function retryToolAllowed(call: ToolCall, step: PlanStepLike | undefined): boolean {
  if (!step || step.s === "done" || !stepOwns(step, call)) return false;
  return FILE_EDITS.has(call.name) || SCOPED_READS.has(call.name);
}

export function isGuardedEdit(call: ToolCall, step: PlanStepLike | undefined): boolean {
  return !!step && FILE_EDITS.has(call.name) && stepOwns(step, call);
}

export function guardedTaskEdit(
  workspacePath: string,
  snapshot: unknown,
  step: PlanStepLike | undefined,
  call: ToolCall,
): Promise<unknown> {
  return invokeNative("guarded_task_edit", {
    workspacePath,
    snapshot,
    allowedPaths: step && Array.isArray(step.paths) ? step.paths : [],
    tool: call.name,
    arguments: call.arguments,
  });
}

export interface GuardedBinaryWriteReport {
  path: string;
  bytes: number;
  sha256: string;
  fingerprint: string;
}

const FINGERPRINT = /^sha256:[0-9a-f]{64}$/;
const BINARY_REPORT_MISSING = "二进制受保护写入缺少原生指纹，不能确认产物";

export function guardedBinaryWriteReport(call: ToolCall, snapshot: TaskSnapshotLike | undefined): GuardedBinaryWriteReport {
  const args: JsonObject = isPlainObject(call.arguments) ? call.arguments : {};
  const raw = typeof args.content_base64 === "string" ? args.content_base64 : args.contentBase64;
  const path = args.path;
  const entries = snapshot && Array.isArray(snapshot.files) ? snapshot.files : [];
  const entry = entries.find((item) => isPlainObject(item) && item.path === path);
  if (
    call.name !== "write_binary_file" ||
    typeof raw !== "string" ||
    typeof path !== "string" ||
    !entry ||
    typeof entry.fingerprint !== "string" ||
    !FINGERPRINT.test(entry.fingerprint)
  ) {
    throw new Error(BINARY_REPORT_MISSING);
  }
  const padding = raw.endsWith("==") ? 2 : raw.endsWith("=") ? 1 : 0;
  const bytes = Math.floor(raw.length / 4) * 3 - padding;
  const sha256 = entry.fingerprint.slice("sha256:".length);
  return { path, bytes, sha256, fingerprint: entry.fingerprint };
}

const RETRY_NOTE = "只重试所列失败分项及必要依赖；已完成项不重放。";

function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

export function createRetryAttempt(plan: PlanRecordLike, stepIds: string[], runId: string): PlanRecordLike {
  const copy = deepCopy(plan);
  const attemptId = randomUuid();
  const parentAttemptId = plan.attemptId;
  copy.parentAttemptId = parentAttemptId;
  copy.attemptId = attemptId;
  copy.runId = runId;
  copy.status = "pending";
  copy.note = RETRY_NOTE;
  copy.steps = (copy.steps ?? []).map((step) => {
    if (typeof step.id !== "string" || stepIds.indexOf(step.id) < 0) return step;
    const reset: PlanStepLike = { ...step, s: "todo" };
    delete reset.reportedStatus;
    delete reset.evidence;
    delete reset.failureReason;
    return reset;
  });
  const attempts = Array.isArray(copy.attempts) ? copy.attempts : [];
  attempts.push({
    attemptId,
    parentAttemptId,
    runId,
    status: "pending",
    stepIds: stepIds.slice(),
    budget: 24,
    toolCalls: 0,
    startedAt: new Date().toISOString(),
    baseline: deepCopy(plan.safety ? plan.safety.current : undefined),
  });
  copy.attempts = attempts;
  return copy;
}
