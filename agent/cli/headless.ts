// One agent turn without a window: the request the command line wrote is checked, the
// tool subset stands in for interactive approval, a writing run gets a checkpoint first,
// and every step is reported as a run event. A failed turn is a result with its exit
// code, never a rejection.
import { createCheckpoint } from "../git/checkpoints";
import { throwIfAborted } from "../loop/abort";
import { runAgent } from "../loop/runAgent";
import {
  addStopFollowupFailure,
  executionFailureExitCode,
  getStopFailureContext,
  getStopFollowupFailures,
  getStopUnconfirmed,
  projectTaskCompletion,
  taskOutcome,
} from "../loop/taskOutcome";
import type { AgentRunOptions, AgentRunResult, ModelRouteEvent, ToolCall, ToolResult } from "../loop/types";
import { invokeNative } from "../native/invoke";
import { createTaskUsageBudget } from "../providers/taskUsageBudget";
import { getAgentSettings } from "../storage/agentSettings";
import { HEADLESS_READ_ONLY_TOOLS, HEADLESS_WRITE_TOOLS } from "../tools/definitions";
import { createHeadlessSession, sessionTurnPreparer, type HeadlessSession } from "./headlessSession";
import { accountTurnUsage } from "./turnAccounting";
import { deepCopy, isPlainObject } from "./records";

export const MAX_HEADLESS_CHECKPOINT_FILES = 200;

const CHECKPOINT_LABEL = "headless 任务开始前";
const NO_TARGETS = "未能列出可快照的文件，本次改动不可自动撤销";
const CHECKPOINT_FAILED = "无法建立回滚点，本次改动不可自动撤销";
const PERSIST_FAILED = "；会话收尾保存失败，不能确认执行记录已落盘";

export type OutputFormatName = "text" | "json" | "stream-json";

export interface HeadlessRequest {
  prompt: string;
  workspace: string;
  outputFormat: OutputFormatName;
  allowWrite: boolean;
  model?: string;
  maxRounds?: number;
}

export interface HeadlessResult {
  success: boolean;
  text: string;
  payload: Record<string, unknown>;
  exitCode: number;
}

export type HeadlessEvent = Record<string, unknown> & { type: string };

export interface ResolvedModel {
  providerId: string;
  model: string;
  apiKey?: string;
}

export interface ExecuteHeadlessOptions {
  onEvent?: (event: HeadlessEvent) => void;
  signal?: AbortSignal;
  resolveModel?: () => ResolvedModel | Promise<ResolvedModel>;
  run?: (prompt: string, options: AgentRunOptions) => Promise<AgentRunResult>;
  session?: unknown;
  persistSession?: (session: HeadlessSession) => Promise<void>;
  checkpoint?: boolean;
  listCheckpointTargets?: (workspace: string) => Promise<string[]>;
  maxContextTokens?: number;
  compact?: unknown;
  projectInstructions?: string;
  onApprovalRequest?: AgentRunOptions["onApprovalRequest"];
  onTaskBudgetExceeded?: AgentRunOptions["onTaskBudgetExceeded"];
  onSubAgentUpdate?: AgentRunOptions["onSubAgentUpdate"];
}



export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (isPlainObject(error) && typeof error.message === "string") return error.message;
  return String(error);
}

export function parseHeadlessRequest(text: string): HeadlessRequest {
  let value: unknown;
  try {
    value = JSON.parse(String(text).trim());
  } catch {
    throw new Error("headless 请求不是合法 JSON");
  }
  if (!isPlainObject(value)) throw new Error("headless 请求必须是 JSON 对象");
  const prompt = typeof value.prompt === "string" ? value.prompt.trim() : "";
  const workspace = typeof value.workspace === "string" ? value.workspace.trim() : "";
  if (prompt === "") throw new Error("headless 请求缺少 prompt");
  if (workspace === "") throw new Error("headless 请求缺少 workspace");
  const format = value.outputFormat === "json" || value.outputFormat === "stream-json" ? value.outputFormat : "text";
  const request: HeadlessRequest = { prompt, workspace, outputFormat: format, allowWrite: value.allowWrite === true };
  if (typeof value.model === "string" && value.model.trim() !== "") request.model = value.model.trim();
  const rounds = value.maxRounds;
  if (typeof rounds === "number" && Number.isFinite(rounds) && rounds > 0) {
    const whole = Math.floor(rounds);
    if (whole > 0) request.maxRounds = whole;
  }
  return request;
}

export function toolsForHeadless(request: { allowWrite?: unknown }): string[] {
  return (request.allowWrite === true ? HEADLESS_WRITE_TOOLS : HEADLESS_READ_ONLY_TOOLS).slice();
}

function filePaths(reply: unknown): string[] {
  const list = isPlainObject(reply) ? (reply.files ?? reply.paths) : reply;
  if (!Array.isArray(list)) throw new Error("Git 文件列表格式无效");
  return list.map((item) => (typeof item === "string" ? item : isPlainObject(item) && typeof item.path === "string" ? item.path : ""));
}

// The tracked and unignored untracked files, without the workspace's own data folder.
// Without a listing (no repository, no git) there is nothing to snapshot.
export async function defaultCheckpointTargets(workspace: string): Promise<string[]> {
  let paths: string[];
  try {
    paths = filePaths(await invokeNative("git_list_files", { workspacePath: workspace, includeUntracked: true }));
  } catch (error) {
    if (getStopUnconfirmed(error)) throw error;
    return [];
  }
  return paths
    .filter((p) => p !== "" && !p.endsWith("/") && p !== ".quelvarin" && !p.startsWith(".quelvarin/"))
    .slice(0, MAX_HEADLESS_CHECKPOINT_FILES);
}

export function toHeadlessPayload(request: HeadlessRequest, result: AgentRunResult, text: string): Record<string, unknown> {
  const usage = result.usage ?? { inputTokens: 0, outputTokens: 0 };
  const routes = Array.isArray(result.usageByRoute)
    ? result.usageByRoute.map((route) => ({
        providerId: route.providerId,
        model: route.model,
        phase: route.phase,
        inputTokens: route.inputTokens,
        outputTokens: route.outputTokens,
      }))
    : [];
  const payload: Record<string, unknown> = {
    prompt: request.prompt,
    workspace: request.workspace,
    model: result.model,
    providerId: result.providerId,
    text,
    usage: {
      inputTokens: usage.inputTokens ?? 0,
      outputTokens: usage.outputTokens ?? 0,
      estimated: (usage as { estimated?: unknown }).estimated === true,
    },
    routes,
  };
  if (result.toolCacheStats !== undefined) payload.toolCacheStats = result.toolCacheStats;
  payload.writeAllowed = request.allowWrite;
  return payload;
}

function routeNotice(event: ModelRouteEvent): string {
  const tier = event.tier === "cheap" ? "只读经济模型" : "沿用原模型";
  return tier + "：" + event.providerId + " / " + event.model + "；" + (event.reason ?? "");
}

function stopMembers(error: unknown, message: string): Record<string, unknown> {
  const members: Record<string, unknown> = {
    failureKind: "stop_unconfirmed",
    stopFailure: getStopUnconfirmed(error),
    stopPrimaryError: message,
    stopFollowupFailures: getStopFollowupFailures(error),
  };
  const context = getStopFailureContext(error);
  if (context !== undefined) members.stopContext = context;
  return members;
}

export async function executeHeadless(request: HeadlessRequest, options: ExecuteHeadlessOptions = {}): Promise<HeadlessResult> {
  const { signal } = options;
  const emit = (event: HeadlessEvent): void => {
    if (options.onEvent) options.onEvent({ ...event, at: new Date().toISOString() });
  };
  emit({ type: "start", prompt: request.prompt, workspace: request.workspace, allowWrite: request.allowWrite });
  const settings = getAgentSettings();
  const resolved: ResolvedModel = options.resolveModel
    ? await options.resolveModel()
    : { providerId: "", model: request.model ?? "" };
  const run = options.run ?? runAgent;

  let session: HeadlessSession;
  try {
    throwIfAborted(signal);
    session = createHeadlessSession(request, options.session);
  } catch (error) {
    const message = errorMessage(error);
    const exitCode = signal?.aborted ? 5 : 2;
    emit({ type: "error", message, exitCode });
    return { success: false, text: message, payload: { error: message, success: false, exitCode }, exitCode };
  }

  // The session changes only once the store took it.
  const persist = async (patch: Record<string, unknown>): Promise<void> => {
    const merged = { ...session, ...patch } as HeadlessSession;
    if (options.persistSession) await options.persistSession(deepCopy(merged));
    session = merged;
  };
  const appendMessage = (entry: unknown): void => {
    session = { ...session, messages: [...session.messages, entry] };
  };

  let checkpointId: string | undefined;
  try {
    if (request.allowWrite && options.checkpoint !== false) {
      try {
        const list = options.listCheckpointTargets ?? defaultCheckpointTargets;
        const targets = await list(request.workspace);
        throwIfAborted(signal);
        if (targets.length > 0) {
          const record = await createCheckpoint(request.workspace, targets, CHECKPOINT_LABEL);
          checkpointId = record.runId;
        } else {
          emit({ type: "error", message: NO_TARGETS });
        }
      } catch (error) {
        if (signal?.aborted || getStopUnconfirmed(error)) throw error;
        emit({ type: "error", message: CHECKPOINT_FAILED });
      }
    }

    throwIfAborted(signal);
    const budget = createTaskUsageBudget(options.onTaskBudgetExceeded);
    const model = request.model ?? resolved.model;
    const turn = await sessionTurnPreparer()(
      { text: request.prompt },
      {
        session,
        providerId: resolved.providerId,
        model,
        apiKey: resolved.apiKey,
        signal,
        maxContextTokens: options.maxContextTokens,
        taskUsageBudget: budget,
      },
      { persist, compact: options.compact, notify: (message, kind) => emit({ type: "notice", message, kind }) },
    );
    await persist({ messages: [...turn.messages, { t: "user", text: request.prompt }], turnCount: turn.turnCount });

    const startedAt = Date.now();
    const result = await run(request.prompt, {
      sessionId: session.id,
      runId: session.id + ":" + startedAt,
      history: turn.history,
      sessionMemory: turn.memoryMessage,
      workingState: turn.workingStateMessage,
      continuationState: turn.continuationState,
      onContinuationState: (state) => {
        session = { ...session, continuationState: state };
      },
      maxContextTokens: options.maxContextTokens,
      providerId: resolved.providerId,
      model,
      useSelectedModel: request.model !== undefined,
      apiKey: resolved.apiKey,
      workspacePath: request.workspace,
      projectInstructions: options.projectInstructions,
      scopedProjectRulesEnabled: settings.projectRulesEnabled,
      allowedTools: toolsForHeadless(request),
      maxIterations: request.maxRounds ?? settings.executionRoundBudget,
      mode: options.onApprovalRequest ? "autoedit" : "fullauto",
      onApprovalRequest: options.onApprovalRequest,
      taskUsageBudget: budget,
      onTaskBudgetExceeded: options.onTaskBudgetExceeded,
      onSubAgentUpdate: options.onSubAgentUpdate,
      signal,
      onModelRoute: (event: ModelRouteEvent) => {
        if (event.tier && event.status === "started") emit({ type: "notice", kind: "info", message: routeNotice(event) });
      },
      onToolCall: (call: ToolCall, outcome: ToolResult) => {
        const args = call.arguments as Record<string, unknown> | undefined;
        const row: Record<string, unknown> = { icon: "read", text: call.name + "：" + (outcome.success ? "成功" : "失败") };
        if (args && typeof args.path === "string") row.path = args.path;
        appendMessage({ t: "tools", rows: [row] });
        const event: HeadlessEvent = { type: "tool", tool: call.name, success: outcome.success };
        const cache = (outcome as { cache?: unknown }).cache;
        if (cache !== undefined) event.cache = cache;
        emit(event);
      },
      onPlanUpdate: (plan: unknown) => appendMessage({ t: "plan", plan }),
      onStream: (text: string) => emit({ type: "text", text }),
    });

    throwIfAborted(signal);
    const text = typeof result.text === "string" ? result.text : "";
    const completion = taskOutcome(result);
    const success = !completion.incomplete;
    const exitCode = success ? 0 : 1;
    const projection = projectTaskCompletion(result, result.toolCalls, result.verification);
    await persist({
      ...projection,
      messages: [...session.messages, { t: "text", text, verification: result.verification }],
      lastVerification: projection.lastVerification,
      model: result.model,
    });
    const billing = accountTurnUsage(result);
    const payload = toHeadlessPayload(request, result, text);
    payload.session = session;
    payload.success = success;
    payload.exitCode = exitCode;
    payload.completion = completion;
    payload.billing = billing;
    if (checkpointId !== undefined) payload.checkpointId = checkpointId;
    emit({ type: "usage", usage: payload.usage, routes: payload.routes });
    emit({ type: "result", success, text, payload, exitCode });
    return { success, text, payload, exitCode };
  } catch (error) {
    return failedTurn(error);
  }

  async function failedTurn(error: unknown): Promise<HeadlessResult> {
    const stopped = getStopUnconfirmed(error) !== undefined;
    let message = errorMessage(error);
    let exitCode = executionFailureExitCode(error, signal);
    try {
      await persist({ messages: [...session.messages, { t: "text", text: message }] });
    } catch (persistError) {
      message += PERSIST_FAILED;
      exitCode = 6;
      if (stopped) addStopFollowupFailure(error, "session_persistence", persistError);
    }
    const primary = errorMessage(error);
    const event: HeadlessEvent = { type: "error", message, checkpointId: checkpointId ?? null, exitCode };
    if (stopped) {
      const stop = stopMembers(error, primary);
      event.stopFailure = stop.stopFailure;
      event.stopPrimaryError = stop.stopPrimaryError;
      event.stopFollowupFailures = stop.stopFollowupFailures;
      if (stop.stopContext !== undefined) event.stopContext = stop.stopContext;
      try {
        emit(deepCopy(event));
      } catch (eventError) {
        addStopFollowupFailure(error, "error_event", eventError);
      }
    } else {
      emit(event);
    }
    const payload: Record<string, unknown> = {
      prompt: request.prompt,
      workspace: request.workspace,
      error: message,
      checkpointId: checkpointId ?? null,
      session,
      success: false,
      exitCode,
    };
    if (stopped) Object.assign(payload, stopMembers(error, primary));
    return { success: false, text: message, payload, exitCode };
  }
}

export function formatStreamEvent(event: unknown): string {
  return JSON.stringify(event) + "\n";
}

export function formatHeadlessOutput(format: string, result: HeadlessResult): string {
  if (format === "json") return JSON.stringify(result.payload, null, 2) + "\n";
  if (format === "stream-json") {
    return formatStreamEvent({
      type: "result",
      at: new Date().toISOString(),
      success: result.success,
      text: result.text,
      exitCode: result.exitCode,
    });
  }
  return result.text === "" ? "" : result.text + "\n";
}
