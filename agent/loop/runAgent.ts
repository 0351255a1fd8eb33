// The one entry of every agent run: a turn of the desktop conversation, a headless run,
// a sub-agent or the review agent, and hooks of kind agent. Four layers wrap the
// conversation loop, always in this order:
//   runAgent           nested-run options, the run's budgets, the retry route;
//   runAgentWithHooks  the workspace admission lease for the whole run;
//   runAdmittedAgent   task hooks, audio rules, the choice of mode, errors;
//   runAgentCore       mode, limits, system prompt, messages, the execution loop.
// Progress leaves only through the callbacks of the options. Whether the run is complete
// is decided later by `taskOutcome` over the result's flags, never by its text.
import { getAgentSettings } from "../storage/agentSettings";
import { findOutputStyle, withOutputStyle } from "../storage/outputStyles";
import { errorMessage } from "../tools/types";
import { workspaceAdmission } from "../workspace/workspaceAdmission";
import type { WorkspaceLease } from "../workspace/workspaceAdmission";
import { throwIfAborted } from "./abort";
import { appendProjectInstructions, getDefaultSystemPrompt, withReasoningLevel } from "./prompts";
import type { HookBatch } from "./services";
import { loopServices } from "./services";
import { getStopUnconfirmed, taskOutcome } from "./taskOutcome";
import { runToolLoop } from "./toolLoop";
import type {
  AgentRunOptions,
  AgentRunResult,
  ChatMessage,
  ExecutionMode,
  RouteUsage,
  RunUsage,
  SubAgentBudget,
} from "./types";

export const DEFAULT_MAX_ITERATIONS = 40;
export const MAX_ITERATIONS = 200;
export const DEFAULT_CONTEXT_TOKENS = 200_000;
export const MIN_CONTEXT_TOKENS = 1_000;

export const WRITE_SUB_AGENT_OUTSIDE_WORKTREE = "写子任务必须从独立Worktree入口启动";
export const AUDIO_IN_NESTED_RUN = "子 Agent 与分项重试不允许新增音频外发；请在主会话重新提交";
export const PLAN_MODE_MISSING = "计划模式尚未接入当前运行时";
export const RETRY_MODE_MISSING = "分项重试尚未接入当前运行时";

export function normalizeMaxIterations(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DEFAULT_MAX_ITERATIONS;
  return Math.min(MAX_ITERATIONS, Math.max(1, Math.floor(value)));
}

export function normalizeContextTokens(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DEFAULT_CONTEXT_TOKENS;
  return Math.max(MIN_CONTEXT_TOKENS, Math.floor(value));
}

export function executionMode(options: Pick<AgentRunOptions, "mode" | "approvalPolicy">): ExecutionMode {
  const mode = options.mode ?? options.approvalPolicy;
  return mode === "plan" || mode === "fullauto" || mode === "autoedit" ? mode : "autoedit";
}

export function newSubAgentBudget(rounds: number = 8): SubAgentBudget {
  const floor = Math.max(1, Math.floor(Number.isFinite(rounds) ? rounds : 8));
  return { active: 0, writers: 0, requests: 0, maximumRequests: Math.min(96, floor * 12) };
}

// Earlier conversation as the loop uses it: user and assistant messages with text.
function sanitizeHistory(history: readonly ChatMessage[] | undefined): ChatMessage[] {
  const kept: ChatMessage[] = [];
  for (const message of history ?? []) {
    if (message.role !== "user" && message.role !== "assistant") continue;
    const text =
      typeof message.content === "string"
        ? message.content
        : message.content.map((part) => (part.type === "text" ? part.text : "")).join("");
    if (text.trim() === "") continue;
    kept.push({ role: message.role, content: message.content });
  }
  return kept;
}

async function runTaskHooks(event: string, context: Record<string, unknown>, onHook: AgentRunOptions["onHook"]): Promise<HookBatch> {
  const runner = loopServices().runHooks;
  if (!runner) return { ran: false, results: [] };
  const batch = await runner(event, context);
  for (const result of batch.results) if (onHook) onHook(result);
  return batch;
}

// ---- layer 1 ---------------------------------------------------------------------------

export async function runAgent(userMessage: string, options: AgentRunOptions = {}): Promise<AgentRunResult> {
  let effective: AgentRunOptions = { ...options };
  if (effective.readOnlySubAgent && !effective.isSubAgent) {
    // A read-only nested run started directly (a hook of kind agent): the least of the
    // sub-agent restrictions applies.
    effective = {
      ...effective,
      isSubAgent: true,
      subAgentDepth: (effective.subAgentDepth ?? 0) + 1,
      mode: "autoedit",
      history: undefined,
      consumeSteeringMessages: undefined,
      maxIterations: Math.min(8, normalizeMaxIterations(effective.maxIterations)),
      maxContextTokens: Math.min(32_000, Math.max(1_000, effective.maxContextTokens ?? 32_000)),
    };
  }
  const services = loopServices();
  if (!effective.taskUsageBudget && services.createTaskUsageBudget) {
    effective.taskUsageBudget = services.createTaskUsageBudget(effective.onTaskBudgetExceeded);
  }
  if (!effective.subAgentBudget) effective.subAgentBudget = newSubAgentBudget(normalizeMaxIterations(effective.maxIterations));
  if (effective.isSubAgent && !effective.readOnlySubAgent && !effective.isolatedSubAgent) {
    throw new Error(WRITE_SUB_AGENT_OUTSIDE_WORKTREE);
  }
  if (effective.retryPlan !== undefined) {
    if (!services.runRetryMode) throw new Error(RETRY_MODE_MISSING);
    return services.runRetryMode(userMessage, effective);
  }
  return runAgentWithHooks(userMessage, effective);
}

// ---- layer 2 ---------------------------------------------------------------------------

export async function runAgentWithHooks(
  userMessage: string,
  options: AgentRunOptions,
  lease?: WorkspaceLease,
): Promise<AgentRunResult> {
  throwIfAborted(options.signal);
  let own: WorkspaceLease | undefined;
  let held = lease;
  if (!held && options.workspacePath !== undefined) {
    own = workspaceAdmission.acquire(
      options.workspacePath,
      !!options.readOnlySubAgent,
      options.readOnlySubAgent ? (options.workspaceLease as WorkspaceLease | undefined) : undefined,
    );
    held = own;
  }
  try {
    if (held) await held.bindNative();
    return await runAdmittedAgent(userMessage, { ...options, workspaceLease: held ?? options.workspaceLease });
  } finally {
    if (own) own.release();
  }
}

// ---- layer 3 ---------------------------------------------------------------------------

export async function runAdmittedAgent(userMessage: string, options: AgentRunOptions): Promise<AgentRunResult> {
  const signal = options.signal;
  const hookContext: Record<string, unknown> = {
    taskUsageBudget: options.taskUsageBudget,
    providerId: options.providerId,
    model: options.model,
    sessionId: options.sessionId,
    signal,
    workspacePath: options.workspacePath,
    runId: options.runId,
    restrictedRetry: options.retryPlan !== undefined,
    readOnlySubAgent: !!options.readOnlySubAgent || !!options.isSubAgent,
    workspaceLease: options.workspaceLease,
  };
  try {
    const start = await runTaskHooks("task_start", hookContext, options.onHook);
    if (start.blockingHook !== undefined) throw new Error("Hook 阻止任务开始：" + start.blockingHook);
    throwIfAborted(signal);
    const submit = await runTaskHooks("user_prompt_submit", { ...hookContext, prompt: userMessage }, options.onHook);
    if (submit.blockingHook !== undefined) throw new Error("Hook 阻止本次提交：" + submit.blockingHook);
    throwIfAborted(signal);
    let message = userMessage;
    if (submit.additionalContext !== undefined && submit.additionalContext !== "") {
      message += "\n\n<hook_context>\n" + submit.additionalContext + "\n</hook_context>";
    }
    let effective = options;
    if (options.audioAttachments && options.audioAttachments.length > 0) {
      if (options.isSubAgent || options.retryPlan !== undefined) throw new Error(AUDIO_IN_NESTED_RUN);
      // Audio goes to the model as the user content prepared by the caller; the
      // attachments themselves leave the options here.
      effective = { ...options, audioAttachments: undefined };
    }
    const result = await runAgentCore(message, effective);
    throwIfAborted(signal);
    const endContext = { ...hookContext, providerId: result.providerId, model: result.model };
    const outcome = taskOutcome(result);
    if (outcome.incomplete) {
      await runTaskHooks("task_error", { ...endContext, error: outcome.reason }, options.onHook);
      return result;
    }
    const complete = await runTaskHooks("task_complete", endContext, options.onHook);
    if (complete.blockingHook !== undefined) throw new Error("Hook 报告任务完成失败：" + complete.blockingHook);
    throwIfAborted(signal);
    await runTaskHooks("session_end", endContext, options.onHook);
    throwIfAborted(signal);
    return result;
  } catch (error) {
    // An unconfirmed stop goes to the caller at once: nothing may report the run as
    // ended normally while a process may still be running.
    if (getStopUnconfirmed(error)) throw error;
    if (!(signal && signal.aborted)) {
      await runTaskHooks("task_error", { ...hookContext, error: errorMessage(error) }, options.onHook);
    }
    throw error;
  }
}

// ---- layer 4 ---------------------------------------------------------------------------

export function executionSystemPrompt(options: Pick<AgentRunOptions, "systemPrompt" | "reasoningLevel" | "projectInstructions">, outputStyleText?: string): string {
  let prompt = options.systemPrompt ?? withReasoningLevel(getDefaultSystemPrompt(), options.reasoningLevel);
  if (outputStyleText !== undefined && outputStyleText !== "") prompt = prompt + "\n\n" + outputStyleText;
  return appendProjectInstructions(prompt, options.projectInstructions);
}

function outputStyleText(): string {
  try {
    const settings = getAgentSettings();
    const style = findOutputStyle(settings.outputStyleId, settings.customOutputStyles);
    return withOutputStyle("", style).replace(/^\s+/, "");
  } catch {
    // Without readable settings the default style (no text) applies.
    return "";
  }
}

function joinThinking(parts: readonly string[]): string {
  const kept: string[] = [];
  for (const part of parts) {
    const trimmed = part.trim();
    if (trimmed === "" || (kept.length > 0 && kept[kept.length - 1] === trimmed)) continue;
    kept.push(trimmed);
  }
  return kept.join("\n\n");
}

export async function runAgentCore(userMessage: string, options: AgentRunOptions): Promise<AgentRunResult> {
  const mode = executionMode(options);
  const maxIterations = normalizeMaxIterations(options.maxIterations);
  const maxContextTokens = normalizeContextTokens(options.maxContextTokens);
  if (mode === "plan") {
    const planMode = loopServices().runPlanMode;
    if (!planMode) throw new Error(PLAN_MODE_MISSING);
    return planMode(userMessage, { ...options, maxIterations, maxContextTokens });
  }
  const usage: RunUsage = { inputTokens: 0, outputTokens: 0, estimated: false };
  const usageByRoute: RouteUsage[] = [];
  const thinkingParts: string[] = [];
  const system: ChatMessage = { role: "system", content: executionSystemPrompt(options, outputStyleText()) };
  const messages: ChatMessage[] = [system];
  if (options.workingState) messages.push(options.workingState);
  for (const message of sanitizeHistory(options.history)) messages.push(message);
  const userContent = options.userContent ?? userMessage;
  const task: ChatMessage = { role: "user", content: userContent };
  messages.push(task);
  const loop = await runToolLoop({
    ...options,
    messages,
    policy: mode,
    maxIterations,
    maxContextTokens,
    usage,
    usageByRoute,
    thinkingParts,
    usagePhase: "executor",
    contextTask: task,
    workingStateMessage: options.workingState,
  });
  const result: AgentRunResult = {
    ...loop,
    thinking: joinThinking(thinkingParts),
    usage,
    usageByRoute,
    switched: loop.switched || (!!options.providerId && loop.providerId !== options.providerId),
  };
  return result;
}
