// The evidence a run left unfinished (failed edits and commands, failed or missing
// verification, an unfinished plan, unresolved sub-agent work, failed dispatches), kept
// per session so that a later "continue" turn starts from it and cannot claim completion
// while it stands. It only describes; it grants nothing and replays nothing.
import { isPlainObject } from "../tools/types";
import type { ToolCall, ToolResult } from "../tools/types";
import { randomUuid } from "../tools/uuid";
import { createVerificationState } from "../verification/verificationState";
import {
  createCommandFailureGuard,
  createEditFailureGuard,
  stableJson,
} from "./progressGuard";
import type { CommandFailure, EditFailure, FailureSnapshot } from "./progressGuard";
import type { ContinuationTracker } from "./services";
import { taskOutcome } from "./taskOutcome";
import type { VerificationRecord } from "./taskOutcome";
import type { AgentRunOptions, AgentRunResult } from "./types";
import { normalizeWorkspacePath } from "./workspacePath";

export const FOREIGN_CONTINUATION = "续做证据不属于当前会话或工作区";
export const UNFINISHED_PREFIX = "当前任务仍有未完成证据，尚不能标记完成。";
export const PLAN_RETRY_HINT = "计划请通过原计划的安全重试入口重新验收。";
export const DISPATCH_DEBT = "[dispatch-debt]";

export interface ContinuationState {
  version: 1;
  sessionId: string;
  workspace: string;
  taskId: string;
  edits: FailureSnapshot<EditFailure>;
  commands: FailureSnapshot<CommandFailure>;
  subAgents: string[];
  verification?: VerificationRecord;
  plan?: unknown;
  dispatchFailures: [string, string][];
  unresolved: string[];
}

function copy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

// ---- selection --------------------------------------------------------------------------

const CONTINUE = /^(?:请\s*)?(?:继续|接着(?:做|开发|修复|执行)|(?:continue|resume)(?![a-z]))/i;
const NEW_TASK = /^(?:请\s*)?(?:继续|接着)(?:做|开发|执行)?\s*(?:一个)?新(?:任务|项目)/;

export function isContinuationRequest(text: string): boolean {
  const trimmed = typeof text === "string" ? text.trim() : "";
  return CONTINUE.test(trimmed) && !NEW_TASK.test(trimmed);
}

interface SessionLike {
  id?: unknown;
  sessionId?: unknown;
  workspace?: unknown;
  workspacePath?: unknown;
  messages?: unknown;
  verification?: unknown;
  continuationState?: unknown;
}

function planOpen(plan: unknown): boolean {
  if (!isPlainObject(plan)) return false;
  if (plan.status !== "approved" && plan.status !== "interrupted") return false;
  return Array.isArray(plan.steps) && plan.steps.some((step) => !isPlainObject(step) || step.s !== "done");
}

// The state a turn carries, or nothing.
export function selectContinuation(session: unknown, request: string, explicit = false): ContinuationState | undefined {
  if (!explicit && !isContinuationRequest(request)) return undefined;
  if (!isPlainObject(session)) return undefined;
  const own = session as SessionLike;
  if (Object.prototype.hasOwnProperty.call(own, "continuationState")) {
    const stored = own.continuationState;
    return isPlainObject(stored) ? (copy(stored) as unknown as ContinuationState) : undefined;
  }
  const messages = Array.isArray(own.messages) ? own.messages.filter(isPlainObject) : [];
  const withPlan = messages.filter((message) => message.plan !== undefined);
  const lastPlan = withPlan.length > 0 ? withPlan[withPlan.length - 1].plan : undefined;
  const plan = planOpen(lastPlan) ? lastPlan : undefined;
  const lastMessage = messages[messages.length - 1];
  // The session's own last verification wins; a record of the last message stands in.
  const stored = (own as { lastVerification?: unknown }).lastVerification;
  const verification = isPlainObject(stored)
    ? stored
    : isPlainObject(own.verification)
      ? own.verification
      : lastMessage && isPlainObject(lastMessage.verification)
        ? lastMessage.verification
        : undefined;
  const failedVerification = verification && verification.status !== "passed" ? verification : undefined;
  if (!plan && !failedVerification) return undefined;
  const sessionId = typeof own.id === "string" ? own.id : typeof own.sessionId === "string" ? own.sessionId : "";
  const planId = isPlainObject(plan) && typeof plan.planId === "string" ? plan.planId : undefined;
  const state: ContinuationState = {
    version: 1,
    sessionId,
    taskId: planId ?? "legacy:" + sessionId,
    workspace: typeof own.workspace === "string" ? own.workspace : typeof own.workspacePath === "string" ? own.workspacePath : "",
    edits: [],
    commands: [],
    subAgents: [],
    dispatchFailures: [],
    unresolved: [],
  };
  if (plan) state.plan = copy(plan);
  if (failedVerification) state.verification = copy(failedVerification) as VerificationRecord;
  return state;
}

// ---- tracking ---------------------------------------------------------------------------

function dispatchIdentity(call: ToolCall): string {
  const args = isPlainObject(call.arguments) ? call.arguments : {};
  const tasks = args.value !== undefined ? args.value : args.tasks !== undefined ? args.tasks : args;
  return stableJson(tasks);
}

function dispatchLabels(call: ToolCall): string {
  const args = isPlainObject(call.arguments) ? call.arguments : {};
  const tasks = Array.isArray(args.tasks) ? args.tasks : Array.isArray(args.value) ? args.value : [];
  const labels = tasks
    .slice(0, 12)
    .map((task) => (isPlainObject(task) ? (typeof task.id === "string" && task.id !== "" ? task.id : task.title) : undefined))
    .filter((label): label is string => typeof label === "string" && label !== "");
  return labels.length > 0 ? labels.join("、") : "未知子任务";
}

function subAgentIdentity(task: Record<string, unknown>, workspace: string): string {
  const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item) => typeof item === "string").slice().sort() : []);
  return JSON.stringify([
    task.id ?? "",
    task.instruction ?? "",
    typeof task.profile === "string" ? task.profile : isPlainObject(task.profile) && typeof task.profile.id === "string" ? task.profile.id : "",
    texts(task.paths),
    texts(task.dependsOn),
    workspace,
  ]);
}

// A task is resolved only when it completed with evidence: a complete result with at
// least one successful tool call, and passing verification when it changed files.
function subAgentResolved(task: Record<string, unknown>): boolean {
  if (task.status !== "completed" || !isPlainObject(task.result)) return false;
  const result = task.result as Record<string, unknown>;
  if (taskOutcome(result).incomplete) return false;
  if (!(typeof result.successfulToolCalls === "number" && result.successfulToolCalls > 0)) return false;
  const verification = isPlainObject(result.verification) ? result.verification : undefined;
  return result.mutated !== true || (!!verification && verification.status === "passed");
}

function planDone(plan: unknown): boolean {
  return (
    isPlainObject(plan) &&
    plan.status === "done" &&
    Array.isArray(plan.steps) &&
    plan.steps.every((step) => isPlainObject(step) && step.s === "done")
  );
}

function planIdOf(plan: unknown): unknown {
  return isPlainObject(plan) ? plan.planId : undefined;
}

export function createContinuationTracker(seed: unknown, options: AgentRunOptions): ContinuationTracker {
  const sessionId = options.sessionId ?? "";
  const workspace = options.workspacePath ?? "";
  let base: ContinuationState | undefined;
  if (seed !== undefined && seed !== null) {
    const given = seed as Partial<ContinuationState>;
    if (
      !isPlainObject(seed) ||
      given.version !== 1 ||
      given.sessionId !== sessionId ||
      normalizeWorkspacePath(String(given.workspace ?? "")) !== normalizeWorkspacePath(workspace)
    ) {
      throw new Error(FOREIGN_CONTINUATION);
    }
    base = copy(seed) as unknown as ContinuationState;
  }
  const state: ContinuationState = {
    version: 1,
    sessionId,
    workspace,
    taskId: base?.taskId ?? randomUuid(),
    edits: [],
    commands: [],
    subAgents: base?.subAgents?.slice() ?? [],
    verification: base?.verification,
    plan: base?.plan,
    dispatchFailures: base?.dispatchFailures?.slice() ?? [],
    unresolved: base?.unresolved?.slice() ?? [],
  };
  const edits = createEditFailureGuard(base?.edits);
  const commands = createCommandFailureGuard(base?.commands);
  const verification = createVerificationState(workspace, base?.verification);
  const seededVerification = base?.verification !== undefined;
  let sawVerification = false;
  const pendingSubAgents = new Set(state.subAgents);

  const current = (): ContinuationState => ({
    ...state,
    edits: edits.snapshot(),
    commands: commands.snapshot(),
    subAgents: Array.from(pendingSubAgents),
    verification: seededVerification || sawVerification ? verification.snapshot() : state.verification,
  });

  return {
    observeToolCall(call: ToolCall, result: ToolResult, facts: { verification: boolean; changedFiles: boolean }) {
      if (call.name === "dispatch_subagents") {
        const identity = dispatchIdentity(call);
        state.dispatchFailures = state.dispatchFailures.filter(([id]) => id !== identity);
        if (!result.success) {
          state.dispatchFailures.push([identity, DISPATCH_DEBT + "子任务分发失败，未产生可验收的子任务：" + dispatchLabels(call)]);
        }
        return;
      }
      edits.observe(call, result);
      if (facts.verification) {
        sawVerification = true;
        verification.observe(call, result);
      } else commands.observe(call, result);
      if (facts.changedFiles) verification.invalidate(undefined);
    },
    observeSubAgent(_batchId: string, task: unknown) {
      if (!isPlainObject(task)) return;
      const identity = subAgentIdentity(task, workspace);
      if (subAgentResolved(task)) pendingSubAgents.delete(identity);
      else pendingSubAgents.add(identity);
    },
    observePlan(plan: unknown) {
      if (state.plan === undefined || planIdOf(state.plan) === planIdOf(plan)) state.plan = copy(plan);
    },
    snapshot: () => copy(current()),
    finish(result: AgentRunResult) {
      const next = current();
      if (seededVerification || sawVerification) {
        const rounds =
          typeof result.verification?.repairRounds === "number"
            ? result.verification.repairRounds
            : typeof base?.verification?.repairRounds === "number" ? base.verification.repairRounds : 0;
        next.verification = verification.snapshot(rounds);
      } else next.verification = result.verification ?? verification.snapshot();
      if (planDone(next.plan)) delete next.plan;
      const unresolved = next.unresolved.filter((message) => !message.startsWith(DISPATCH_DEBT));
      for (const [, message] of next.dispatchFailures) unresolved.push(message);
      const add = (message: string) => {
        if (unresolved.indexOf(message) < 0) unresolved.push(message);
      };
      if (result.planIncomplete && next.plan === undefined && next.subAgents.length === 0) {
        add("子任务或计划缺少可跨轮核验的身份，请重新验收原任务");
      }
      if (result.editIncomplete && next.edits.length === 0) add("旧编辑失败缺少目标身份");
      if (result.commandIncomplete && next.commands.length === 0) add("旧命令失败缺少执行身份");
      next.unresolved = unresolved;
      const planLeft = next.plan !== undefined;
      const out: AgentRunResult = { ...result };
      if (next.edits.length > 0) out.editIncomplete = true;
      if (next.commands.length > 0) out.commandIncomplete = true;
      if (planLeft || next.subAgents.length > 0 || next.dispatchFailures.length > 0 || unresolved.length > 0) out.planIncomplete = true;
      if (next.verification !== undefined) out.verification = copy(next.verification);
      const status = next.verification ? next.verification.status : undefined;
      const open =
        next.edits.length > 0 || next.commands.length > 0 || out.planIncomplete === true || status === "failed" || status === "not-run";
      if (open) out.text = UNFINISHED_PREFIX + (planLeft ? PLAN_RETRY_HINT : "") + "\n\n" + result.text;
      const stored = copy(next);
      out.continuationState = copy(stored);
      return { result: out, state: stored };
    },
  };
}
