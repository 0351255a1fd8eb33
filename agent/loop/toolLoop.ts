// The conversation loop of every run: ask the model for the next step, handle the tool
// calls that come back, feed the results back, and stop when the model answers without
// tool calls, when a round limit is reached, or when the user rejects a call. The loop is
// sequential: one request at a time, one tool call at a time in the model's order. Its
// flags, not the model's text, later decide whether the task is complete.
import { WORKSPACE_FILE_MUTATION_TOOLS, checkpointTargets, isVerificationCommand } from "../tools/commandPolicy";
import { AGENT_TOOL_DEFINITIONS } from "../tools/definitions";
import { formatToolResult } from "../tools/toolOutput";
import type { ToolDefinition } from "../tools/types";
import { errorMessage } from "../tools/types";
import { isAborted, throwIfAborted, untilAborted } from "./abort";
import { EMPTY_ANSWER_PLACEHOLDER } from "./completionGates";
import { UPDATE_PLAN_STEP_TOOL } from "./planTool";
import { consumeSteering, stripToolBlocks } from "./prompts";
import type { LoopToolResultCache, VerificationTracker } from "./services";
import { loopServices } from "./services";
import { estimateMessagesTokens } from "./tokenEstimate";
import { handleToolCalls, runHooks } from "./toolCalls";
import type {
  AgentRunOptions,
  ChatMessage,
  ChatResult,
  ContextCompactionEvent,
  ExecutionMode,
  PermissionPolicyLike,
  RequestCompletedEvent,
  RouteUsage,
  RunUsage,
  ToolCall,
  ToolExchange,
  ToolLoopResult,
  ToolResult,
} from "./types";

export const GATE_ROUNDS = 12;
export const ROUND_OUTPUT_BUDGET = 32_000;

export const NOT_RUN_RESULT = "本次调用未执行：执行已停止或达到限制";
export const FINAL_RESPONSE_REQUIRED =
  "<final_response_required>\n" +
  "工具调用阶段已结束，不得再调用工具。请根据已有工具结果，用简洁中文总结：已经完成什么、是否验证通过、仍有哪些失败或未验证项。不要把未观察到的结果描述为成功。\n" +
  "</final_response_required>";
export const PLAN_RESEARCH_FINISHED =
  "调研阶段已结束，请根据已有结果输出一个完整的 ```plan JSON 执行计划，不要继续调用工具。";
export const REJECTION_TEXT =
  "已按你的决定拒绝该操作，并停止本轮执行。被拒绝的操作未执行；此前已经完成的操作不会自动撤销，请查看开发过程与工作区变更。";
export const BUDGET_NOTICE = "本轮执行预算已用完，任务尚未确认完成。请检查工具记录和变更后继续任务。";
export const EDIT_FAILURE_NOTICE = "仍有文件编辑失败未恢复，任务尚未完成；模型总结不能替代成功执行记录。";
export const NO_SUMMARY_TEXT = "工具执行已结束，但模型未返回文字总结。请查看上方工具活动。";
export const NO_TEXT = "模型未返回文字内容，请重试或降低思考强度。";
export const SUB_AGENT_REQUESTS_SPENT = "整棵子任务树请求预算已耗尽";
export const REPLAN_MESSAGE =
  "工具调用或短周期调用序列已重复失败三次。请根据错误更换诊断或实施方案，不要原样循环重试；若缺少必要条件，请说明具体阻碍。";
export const STALLED_TEXT =
  "工具调用或短周期调用序列已重复失败五次，任务已停止。请检查上方错误、修正配置或补充要求后继续。";

export function summaryFailureText(message: string): string {
  return (
    "最终总结请求未完成：" + message +
    "。本轮的模型请求与工具执行记录仍然有效，请根据上方工具活动核对结果后继续；尚未验证的部分不要视为完成。"
  );
}

export interface ToolLoopOptions extends AgentRunOptions {
  messages: ChatMessage[];
  policy: ExecutionMode;
  maxIterations: number;
  maxContextTokens: number;
  usage: RunUsage;
  usageByRoute: RouteUsage[];
  thinkingParts: string[];
  usagePhase?: "executor" | "architect";
  readOnly?: boolean;
  contextTask?: ChatMessage;
  memoryMessage?: ChatMessage;
  workingStateMessage?: ChatMessage;
  // The route the loop starts on when it differs from the run's selected route (the
  // executor of the architect-executor strategy). The run's key goes only with requests
  // to the run's own provider.
  route?: { providerId: string; model: string };
  // A retry of failed plan steps: a tighter round limit and no dispatch.
  retry?: boolean;
  economyUpgrade?: { from: { providerId: string; model: string }; to: { providerId: string; model: string } };
  requireDeclaredCapabilities?: boolean;
  // The approved plan this loop executes: its steps are reported with `update_plan_step`
  // and accepted by their own checks.
  planProgress?: LoopPlanProgress;
}

// The plan tracker as the loop uses it.
export interface LoopPlanProgress {
  incomplete(): boolean;
  remainingSteps(): { id: string; text: string; failureReason?: string }[];
  // The `update_plan_step` call: validated, stored and, for "done", accepted.
  updateStep(state: LoopState, call: ToolCall): Promise<ToolResult>;
  // Every other tool call's outcome and the files it changed (a refused call changed none).
  afterToolCall(call: ToolCall, result: ToolResult, changedPaths: readonly string[] | undefined, refused?: boolean): void;
  // A retry's scope: the refusal of a call outside it, and file edits run as guarded edits.
  beforeToolCall?(call: ToolCall): string | undefined;
  // The tracked record's plan and attempt, for the hooks.
  ids?(): { planId: string; attemptId: string };
  executeGuarded?(call: ToolCall): Promise<ToolResult | undefined>;
}

// Everything one call of `runToolLoop` keeps; tool-call handling reads and updates it.
export interface LoopState {
  options: ToolLoopOptions;
  messages: ChatMessage[];
  mode: ExecutionMode;
  readOnly: boolean;
  retry: boolean;
  providerId: string;
  model: string;
  switched: boolean;
  requestedCalls: number;
  toolCallCount: number;
  successfulToolCalls: number;
  rejectedCalls: number;
  mutated: boolean;
  approvedAll: boolean;
  dispatchedTasks: number;
  delegationIncomplete: boolean;
  loadedRules: Set<string>;
  checkpoint: { record?: { runId: string; [key: string]: unknown }; paths: Set<string>; failed: boolean };
  cache?: LoopToolResultCache;
  verification?: VerificationTracker;
  policy: PermissionPolicyLike;
  hookContext: Record<string, unknown>;
}

const EMPTY_POLICY: PermissionPolicyLike = { evaluate: () => ({ decision: "allow" }) };

export function addRouteUsage(
  rows: RouteUsage[],
  providerId: string,
  model: string,
  phase: string,
  inputTokens: number,
  outputTokens: number,
): void {
  const row = rows.find((item) => item.providerId === providerId && item.model === model && item.phase === phase);
  if (row) {
    row.inputTokens += inputTokens;
    row.outputTokens += outputTokens;
  } else rows.push({ providerId, model, phase, inputTokens, outputTokens });
}

// The tools a round offers the model.
export function offeredTools(options: {
  allowedTools?: string[];
  subAgentDepth?: number;
  readOnly?: boolean;
  retry?: boolean;
  workspacePath?: string;
}): ToolDefinition[] {
  const dispatchOpen =
    (options.subAgentDepth ?? 0) < 2 && !options.readOnly && !options.retry && !!options.workspacePath;
  let tools = AGENT_TOOL_DEFINITIONS.filter((tool) => tool.name !== "dispatch_subagents" || dispatchOpen);
  const allowed = options.allowedTools;
  if (allowed && allowed.length > 0) tools = tools.filter((tool) => allowed.indexOf(tool.name) >= 0);
  return tools;
}

function joinThinking(parts: readonly string[], current: string): string {
  return parts.concat(current === "" ? [] : [current]).filter((part) => part !== "").join("\n\n");
}

function removeToolFences(text: string): string {
  return text.replace(/```[ \t]*tool[^\n]*\n?[\s\S]*?```/gi, "").trim();
}

interface RequestOutcome {
  result: ChatResult;
  // Input tokens of this request, reported or estimated: the context size.
  inputTokens: number;
}

// One streamed request with the loop's options; accounts usage as a round does.
async function request(
  state: LoopState,
  messages: ChatMessage[],
  tools: ToolDefinition[],
  withAttempts: boolean,
): Promise<RequestOutcome> {
  const options = state.options;
  const services = loopServices();
  const purpose = options.usagePurpose ?? (options.isSubAgent ? "subagent" : options.usagePhase === "architect" ? "planning" : "development");
  const estimate = estimateMessagesTokens(messages);
  let streamedThinking = "";
  const started = Date.now();
  const result = await untilAborted(services.streamChatDetailed(
    state.providerId,
    state.model,
    messages,
    (text) => {
      if (options.onStream) options.onStream(stripToolBlocks(text));
    },
    options.signal,
    tools,
    state.providerId === options.providerId ? options.apiKey : undefined,
    (thinking) => {
      streamedThinking = thinking;
      if (options.onThinking) options.onThinking(joinThinking(options.thinkingParts, thinking));
    },
    options.reasoningLevel,
    {
      economyUpgrade: options.economyUpgrade,
      requireDeclaredCapabilities: options.requireDeclaredCapabilities,
      maxAttempts: withAttempts ? options.subAgentAttempts : undefined,
      taskUsageBudget: options.taskUsageBudget,
      localeEnhancement: options.localeEnhancement,
      onFailover: options.onFailover,
      // Successful requests are recorded by the round below, with their estimates.
      onRequestCompleted: (event: RequestCompletedEvent) => {
        if ((event.outcome !== "success" || event.probe) && services.recordUsage) {
          services.recordUsage(event, purpose, options.sessionId);
        }
      },
    },
  ), options.signal);
  const thinking = typeof result.thinking === "string" && result.thinking !== "" ? result.thinking : streamedThinking;
  if (thinking.trim() !== "") options.thinkingParts.push(thinking);
  const usage = result.usage || { inputTokens: 0, outputTokens: 0 };
  let estimated = false;
  let input = usage.inputTokens;
  if (!(input > 0)) {
    input = estimate;
    estimated = true;
  }
  let output = usage.outputTokens;
  if (!(output > 0)) {
    const calls = result.toolCalls || [];
    const pieces = [thinking, result.text || ""].concat(calls.map((call) => JSON.stringify(call)));
    const joined = pieces.filter((piece) => piece !== "").join("\n");
    output = joined === "" ? 0 : Math.max(1, Math.ceil(joined.length / 4));
    estimated = true;
  }
  if (estimated) options.usage.estimated = true;
  options.usage.inputTokens += input;
  options.usage.outputTokens += output;
  addRouteUsage(options.usageByRoute, result.providerId, result.model, options.usagePhase ?? "executor", input, output);
  if (services.recordUsage) {
    services.recordUsage(
      {
        providerId: result.providerId,
        model: result.model,
        probe: false,
        outcome: "success",
        durationMs: Date.now() - started,
        usage: { inputTokens: input, outputTokens: output, estimated },
      },
      purpose,
      options.sessionId,
    );
  }
  state.providerId = result.providerId || state.providerId;
  state.model = result.model || state.model;
  if (result.switched) state.switched = true;
  return { result, inputTokens: input };
}

function takeSubAgentRequest(options: ToolLoopOptions): void {
  const budget = options.subAgentBudget;
  if (!budget) return;
  if (budget.requests >= budget.maximumRequests) throw new Error(SUB_AGENT_REQUESTS_SPENT);
  budget.requests += 1;
}

async function feedBack(state: LoopState, text: string, calls: readonly ToolCall[], results: readonly (ToolResult | undefined)[]) {
  const share = Math.floor(Math.min(ROUND_OUTPUT_BUDGET, state.options.maxContextTokens * 1.2) / Math.max(1, calls.length));
  const exchange: ToolExchange[] = [];
  for (let i = 0; i < calls.length; i++) {
    const result = results[i] ?? { success: false, error: NOT_RUN_RESULT };
    const content = await formatToolResult(result, calls[i], share);
    exchange.push({ call: calls[i], content, isError: !result.success });
  }
  state.messages.push({ role: "assistant", content: text, toolExchange: exchange });
}

// The diagnostics of the files that the round's successful edits touched.
async function diagnosticsNote(state: LoopState, ran: { call: ToolCall; result: ToolResult }[]): Promise<string> {
  const diagnostics = loopServices().editDiagnostics;
  if (!diagnostics) return "";
  const paths: string[] = [];
  for (const { call, result } of ran) {
    if (!result.success || !WORKSPACE_FILE_MUTATION_TOOLS.has(call.name)) continue;
    for (const path of checkpointTargets(call)) if (paths.indexOf(path) < 0) paths.push(path);
  }
  if (paths.length === 0 || isAborted(state.options.signal)) return "";
  return diagnostics(paths, state.options.workspacePath, state.options.signal);
}

// The request messages of a round. Once history is dropped the loop's own list is
// replaced by the window, so the dropped part stays summarised in later rounds.
async function contextWindow(state: LoopState, pinned: ChatMessage[], summary: boolean): Promise<ChatMessage[]> {
  const prepare = loopServices().prepareContext;
  if (!prepare) return state.messages;
  const options = state.options;
  const compacted = (event: Omit<ContextCompactionEvent, "status">, status: ContextCompactionEvent["status"]) => {
    if (options.onContextCompacted) options.onContextCompacted({ ...event, status });
  };
  let measured: Omit<ContextCompactionEvent, "status"> | undefined;
  const window = await prepare({
    messages: state.messages,
    maxContextTokens: options.maxContextTokens,
    pinned,
    summary,
    signal: options.signal,
    onDropped: async (dropped) => {
      measured = dropped;
      compacted(dropped, "measuring");
      const hooks = await runHooks(state, "pre_compact", undefined, { estimatedTokens: estimateMessagesTokens(state.messages) });
      if (hooks.blockingHook !== undefined) throw new Error("Hook 阻止上下文压缩：" + hooks.blockingHook);
    },
    onStatus: (status) => {
      if (measured) compacted(measured, status);
    },
  });
  if (window.droppedMessages > 0) {
    state.messages.splice(0, state.messages.length, ...window.messages);
    if (window.summarised === false) {
      compacted(
        { droppedMessages: window.droppedMessages, beforeTokens: window.beforeTokens, afterTokens: window.afterTokens },
        "fallback",
      );
    }
    return state.messages;
  }
  return window.messages;
}

export async function runToolLoop(options: ToolLoopOptions): Promise<ToolLoopResult> {
  const services = loopServices();
  const signal = options.signal;
  const retry = !!options.retry;
  const policy = options.permissionPolicy ?? (services.loadPermissionPolicy ? await services.loadPermissionPolicy(options.workspacePath) : EMPTY_POLICY);
  const state: LoopState = {
    options,
    messages: options.messages,
    mode: options.policy,
    readOnly: !!options.readOnly,
    retry,
    providerId: options.route ? options.route.providerId : options.providerId ?? "",
    model: options.route ? options.route.model : options.model ?? "",
    switched: false,
    requestedCalls: 0,
    toolCallCount: 0,
    successfulToolCalls: 0,
    rejectedCalls: 0,
    mutated: false,
    approvedAll: false,
    dispatchedTasks: 0,
    delegationIncomplete: false,
    loadedRules: new Set(),
    checkpoint: { paths: new Set(), failed: false },
    cache: services.createToolResultCache ? services.createToolResultCache(options.workspacePath) : undefined,
    verification: services.createVerificationState ? services.createVerificationState(options.workspacePath) : undefined,
    policy,
    hookContext: {
      taskUsageBudget: options.taskUsageBudget,
      sessionId: options.sessionId,
      runId: options.runId,
      workspacePath: options.workspacePath,
      signal,
      restrictedRetry: retry,
      ...(options.planProgress && options.planProgress.ids ? options.planProgress.ids() : { planId: "", attemptId: "" }),
      readOnlySubAgent: !!options.readOnlySubAgent || !!options.isSubAgent,
      workspaceLease: options.workspaceLease,
    },
  };
  const tools = offeredTools({ ...options, retry });
  if (options.planProgress) tools.push(UPDATE_PLAN_STEP_TOOL);
  const hardLimit = options.isSubAgent || retry ? options.maxIterations : options.maxIterations + GATE_ROUNDS;
  const pinned: ChatMessage[] = [];
  const lastUser = options.messages.slice().reverse().find((message) => message.role === "user");
  for (const message of [lastUser, options.contextTask, options.memoryMessage, options.workingStateMessage]) {
    if (message) pinned.push(message);
  }

  let iteration = 0;
  let totalIterations = 0;
  let awaitingFinalAnswer = false;
  let completedModelTurn = false;
  let stoppedByRejection = false;
  let stalled = false;
  const trackers = services.createProgressTrackers ? services.createProgressTrackers() : undefined;
  let toolBudgetExhausted = false;
  let finalResponse = "";
  let summaryFailure: string | undefined;
  let lastContextTokens = 0;

  try {
    while (iteration < options.maxIterations && totalIterations < hardLimit && !toolBudgetExhausted) {
      throwIfAborted(signal);
      iteration += 1;
      totalIterations += 1;
      const steering = await consumeSteering(options.consumeSteeringMessages);
      for (const message of steering) {
        state.messages.push(message);
        pinned.push(message);
      }
      const requestMessages = await contextWindow(state, pinned, false);
      if (options.isSubAgent) {
        try {
          takeSubAgentRequest(options);
        } catch (error) {
          toolBudgetExhausted = true;
          finalResponse = String(error);
          break;
        }
      }
      if (options.onModelRequest) {
        options.onModelRequest({ tools: tools.map((tool) => tool.name), providerId: state.providerId, model: state.model });
      }
      const { result, inputTokens } = await request(state, requestMessages.slice(), tools, true);
      lastContextTokens = inputTokens;
      const calls = result.toolCalls || [];
      if (calls.length === 0) {
        throwIfAborted(signal);
        awaitingFinalAnswer = false;
        const answer = result.text || "";
        const gate = services.completionGate
          ? await services.completionGate({
              answer,
              iteration,
              maxIterations: options.maxIterations,
              readOnly: state.readOnly,
              mutated: state.mutated,
              toolCallCount: state.toolCallCount,
              state,
              trackers,
            })
          : undefined;
        throwIfAborted(signal);
        if (gate && gate.accept !== undefined) {
          finalResponse = gate.accept;
          completedModelTurn = true;
          break;
        }
        if (gate) {
          // A thinking-only reply is valid, but an empty assistant text is refused by
          // the messages protocol, so the turn keeps a placeholder.
          state.messages.push({ role: "assistant", content: answer.trim() === "" ? EMPTY_ANSWER_PLACEHOLDER : answer });
          for (const message of gate.append) {
            state.messages.push(message);
            if (gate.pin) pinned.push(message);
          }
          if (gate.finalResponse !== undefined) finalResponse = gate.finalResponse;
          if (gate.giveBackRound && iteration >= options.maxIterations) iteration -= 1;
          continue;
        }
        finalResponse = answer;
        completedModelTurn = true;
        break;
      }
      awaitingFinalAnswer = true;
      const round = await handleToolCalls(state, calls);
      const ran: { call: ToolCall; result: ToolResult }[] = [];
      calls.forEach((call, i) => {
        const outcome = round.results[i];
        if (outcome) ran.push({ call, result: outcome });
      });
      if (trackers) {
        for (const item of ran) {
          trackers.observeEdit(item.call, item.result);
          if (!isVerificationCommand(item.call)) trackers.observeCommand(item.call, item.result);
        }
      }
      const note = await diagnosticsNote(state, ran);
      await feedBack(state, result.text || "", calls, round.results);
      if (note !== "") state.messages.push({ role: "user", content: note });
      finalResponse = result.text || "";
      if (trackers && !round.userRejected) {
        const verdict = trackers.judge(
          ran.map((item) => item.call),
          ran.map((item) => item.result),
        );
        if (verdict === "replan") state.messages.push({ role: "user", content: REPLAN_MESSAGE });
        else if (verdict === "stop") {
          stalled = true;
          finalResponse = STALLED_TEXT;
          break;
        }
      }
      throwIfAborted(signal);
      if (round.userRejected) {
        stoppedByRejection = true;
        break;
      }
    }

    if (awaitingFinalAnswer && !options.isSubAgent && !stoppedByRejection && !stalled && !isAborted(signal)) {
      const research = state.readOnly && options.usagePhase === "architect";
      const copy = state.messages.slice();
      copy.push({ role: "user", content: research ? PLAN_RESEARCH_FINISHED : FINAL_RESPONSE_REQUIRED });
      const summaryMessages = services.prepareContext
        ? (await services.prepareContext({ messages: copy, maxContextTokens: options.maxContextTokens, pinned, summary: true, signal }))
            .messages
        : copy;
      if (options.onModelRequest) options.onModelRequest({ tools: [], providerId: state.providerId, model: state.model });
      try {
        const { result, inputTokens } = await request(state, summaryMessages, [], false);
        lastContextTokens = inputTokens;
        finalResponse = removeToolFences(result.text || "");
      } catch (error) {
        if (isAborted(signal)) throw error;
        summaryFailure = errorMessage(error);
        finalResponse = summaryFailureText(summaryFailure);
      }
    }
    throwIfAborted(signal);
  } finally {
    if (state.cache) state.cache.clear();
  }

  const budgetExhausted =
    !(stoppedByRejection || stalled) &&
    (toolBudgetExhausted || awaitingFinalAnswer || (!retry && !completedModelTurn && totalIterations >= hardLimit));
  const editIncomplete = trackers ? trackers.editIncomplete() : false;
  const commandIncomplete = trackers ? trackers.commandIncomplete() : false;
  let text: string;
  if (stoppedByRejection) text = REJECTION_TEXT;
  else {
    text = "";
    if (budgetExhausted && summaryFailure === undefined) text += BUDGET_NOTICE + "\n\n";
    if (editIncomplete && !budgetExhausted && summaryFailure === undefined && !stalled) text += EDIT_FAILURE_NOTICE + "\n\n";
    const response = finalResponse.trim() === "" ? (state.toolCallCount > 0 ? NO_SUMMARY_TEXT : NO_TEXT) : finalResponse;
    text += response;
  }
  const outcome: ToolLoopResult = {
    text,
    providerId: state.providerId,
    model: state.model,
    switched: state.switched,
    contextTokens: lastContextTokens,
    toolCalls: state.toolCallCount,
    successfulToolCalls: state.successfulToolCalls,
    rejectedCalls: state.rejectedCalls,
    mutated: state.mutated,
  };
  if (state.verification) outcome.verification = state.verification.snapshot();
  if (state.cache && state.cache.stats) outcome.toolCacheStats = state.cache.stats();
  if (budgetExhausted) outcome.budgetExhausted = true;
  if (state.delegationIncomplete) outcome.planIncomplete = true;
  if (stalled) outcome.stalled = true;
  if (editIncomplete) outcome.editIncomplete = true;
  if (commandIncomplete) outcome.commandIncomplete = true;
  if (summaryFailure !== undefined) outcome.summaryFailure = summaryFailure;
  return outcome;
}
