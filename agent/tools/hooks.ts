// Hooks: the user's own actions at ten points of an agent task (a shell command, an HTTP
// request, an MCP tool call, a fixed text for the model, or a custom agent that reviews
// the event). The hooks of one event run one after another in their listed order; each
// gives one HookResult and none ever throws into the engine. A failing "block" hook stops
// the chain and, where the engine says so, the step it guards; a hook's output may carry
// a decision (permission, replacement input, extra context for the model).
//
// Command hooks run through the native shell runner (exec_command), so they get the
// runner's process group, time-out and environment without provider keys; they learn
// the event through QUELVARIN_* variables only. HTTP header lines are secrets and are
// kept in the credential store, not in the settings record.
import { invokeNative, isUnsupportedCommandError } from "../native/invoke";
import { getAgentSettings, isHookConfigured, normalizeAgentSettings } from "../storage/agentSettings";
import type { HookSettings } from "../storage/agentSettings";
import { toolServices } from "./executeTool";
import { headUnits as clip } from "./text";
import type { JsonObject } from "./types";
import { errorMessage, isPlainObject } from "./types";
import { randomUuid } from "./uuid";

export const HOOK_EVENTS = [
  "task_start",
  "user_prompt_submit",
  "pre_compact",
  "permission_request",
  "before_tool",
  "after_tool",
  "subagent_stop",
  "task_complete",
  "task_error",
  "session_end",
] as const;
export type HookEvent = (typeof HOOK_EVENTS)[number];

export type HookRecord = HookSettings & {
  id?: string;
  name?: string;
  event?: string;
  enabled?: boolean;
  command?: unknown;
};

export interface HookContext {
  sessionId?: string;
  workspacePath?: string;
  runId?: string;
  planId?: string;
  attemptId?: string;
  providerId?: string;
  model?: string;
  toolName?: string;
  toolArguments?: JsonObject;
  toolSuccess?: boolean;
  userPrompt?: string;
  approvalReason?: string;
  contextTokens?: number;
  error?: string;
  signal?: AbortSignal;
  taskUsageBudget?: unknown;
  workspaceLease?: unknown;
  readOnlySubAgent?: boolean;
  restrictedRetry?: boolean;
}

export interface HookRunOutput {
  success: boolean;
  stdout: string;
  stderr: string;
  exit_code: number | null;
  cancelled?: true;
}

export interface HookDecision {
  permissionDecision?: "allow" | "ask" | "deny";
  updatedInput?: JsonObject;
  additionalContext?: string;
  reason?: string;
}

export interface HookResult {
  hookId: string;
  hookName: string;
  event: string;
  success: boolean;
  cancelled: boolean;
  blocking: boolean;
  stdout: string;
  stderr: string;
  exitCode: number | null;
  decision?: HookDecision;
}

// What a command hook asks of the shell runner.
export interface HookCommandRequest {
  cmd: string;
  args: string[];
  cwd?: string;
  workspacePath?: string;
  timeoutSecs: number;
  env: Record<string, string>;
  trackWorkspaceChanges: false;
  signal?: AbortSignal;
}
export type HookCommandExecutor = (request: HookCommandRequest) => Promise<HookRunOutput>;

export interface HookHttpRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string;
  timeoutSeconds: number;
  signal?: AbortSignal;
}
export type HookHttpExecutor = (request: HookHttpRequest, hook: HookRecord) => Promise<HookRunOutput>;

export type HookMcpExecutor = (serverId: string, toolName: string, args: JsonObject) => Promise<unknown>;

export type AgentHookRunner = (hook: HookRecord, payload: string, context: HookContext) => Promise<string>;

export const DECISION_KEYS = ["permissionDecision", "updatedInput", "additionalContext", "reason"];
const MAX_DECISION_CHARS = 128_000;
const MAX_REASON_CHARS = 2_000;
const MAX_CONTEXT_CHARS = 20_000;
const MAX_OUTPUT_CHARS = 200_000;
const MAX_MCP_ARGUMENT_CHARS = 64_000;
const MAX_PROMPT_CONTEXT_CHARS = 40_000;
const MAX_ERROR_ENV_CHARS = 2_000;
const MAX_MCP_STDERR_CHARS = 4_000;

export const READ_ONLY_SUBAGENT_HOOK_REFUSAL = "只读子 Agent 禁止运行未隔离的命令 Hook，已阻止执行而非跳过安全策略";
export const RESTRICTED_RETRY_HOOK_REFUSAL = "安全分项重试不能运行未隔离的命令 Hook；请禁用该 Hook 或作为新任务执行";

// ---- Payload and environment ---------------------------------------------------------

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function hookPayload(event: string, context: HookContext): string {
  const payload: JsonObject = {
    hook_event_name: event,
    session_id: text(context.sessionId),
    cwd: text(context.workspacePath),
    run_id: text(context.runId),
    plan_id: text(context.planId),
    attempt_id: text(context.attemptId),
    provider: text(context.providerId),
    model: text(context.model),
    tool_name: text(context.toolName),
    tool_input: isPlainObject(context.toolArguments) ? context.toolArguments : {},
  };
  if (typeof context.toolSuccess === "boolean") payload.tool_success = context.toolSuccess;
  payload.user_prompt = text(context.userPrompt);
  payload.approval_reason = text(context.approvalReason);
  if (typeof context.contextTokens === "number" && isFinite(context.contextTokens)) {
    payload.context_tokens = context.contextTokens;
  }
  payload.error = text(context.error);
  return JSON.stringify(payload, null, 2);
}

// An environment value cannot carry NUL; everything else passes as it is.
function envValue(value: string): string {
  return value.split("\u0000").join("");
}

export function hookEnvironment(event: string, context: HookContext): Record<string, string> {
  const env: Record<string, string> = {
    QUELVARIN_HOOK_EVENT: event,
    QUELVARIN_SESSION_ID: text(context.sessionId),
    QUELVARIN_WORKSPACE: text(context.workspacePath),
    QUELVARIN_RUN_ID: text(context.runId),
    QUELVARIN_PLAN_ID: text(context.planId),
    QUELVARIN_ATTEMPT_ID: text(context.attemptId),
    QUELVARIN_PROVIDER: text(context.providerId),
    QUELVARIN_MODEL: text(context.model),
    QUELVARIN_TOOL_NAME: text(context.toolName),
    QUELVARIN_TOOL_SUCCESS: typeof context.toolSuccess === "boolean" ? String(context.toolSuccess) : "",
    QUELVARIN_ERROR: clip(text(context.error), MAX_ERROR_ENV_CHARS),
  };
  for (const name of Object.keys(env)) env[name] = envValue(env[name]);
  return env;
}

// ---- Decisions -----------------------------------------------------------------------

export function parseHookDecision(stdout: string): HookDecision | undefined {
  const trimmed = typeof stdout === "string" ? stdout.trim() : "";
  if (!trimmed.startsWith("{") || trimmed.length > MAX_DECISION_CHARS) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(trimmed);
  } catch {
    return undefined;
  }
  if (!isPlainObject(value) || !DECISION_KEYS.some((key) => Object.prototype.hasOwnProperty.call(value, key))) {
    return undefined;
  }
  const decision: HookDecision = {};
  const permission = value.permissionDecision;
  if (permission === "allow" || permission === "deny" || permission === "ask") decision.permissionDecision = permission;
  if (typeof value.reason === "string") decision.reason = clip(value.reason, MAX_REASON_CHARS);
  if (typeof value.additionalContext === "string") {
    decision.additionalContext = clip(value.additionalContext, MAX_CONTEXT_CHARS);
  }
  if (isPlainObject(value.updatedInput)) decision.updatedInput = value.updatedInput;
  return Object.keys(decision).length > 0 ? decision : undefined;
}

const PERMISSION_RANK: Record<string, number> = { allow: 1, ask: 2, deny: 3 };

export function mergeHookDecisions(results: readonly HookResult[]): HookDecision {
  const merged: HookDecision = {};
  let rank = 0;
  const contexts: string[] = [];
  for (const result of results) {
    const decision = result.decision;
    if (!decision) continue;
    if (decision.permissionDecision && PERMISSION_RANK[decision.permissionDecision] > rank) {
      rank = PERMISSION_RANK[decision.permissionDecision];
      merged.permissionDecision = decision.permissionDecision;
      if (decision.reason !== undefined) merged.reason = decision.reason;
      else delete merged.reason;
    }
    if (decision.updatedInput) {
      const input: JsonObject = merged.updatedInput ?? {};
      for (const key of Object.keys(decision.updatedInput)) {
        // Member by member; a member named __proto__ stays a plain member.
        Object.defineProperty(input, key, {
          value: decision.updatedInput[key],
          enumerable: true,
          writable: true,
          configurable: true,
        });
      }
      merged.updatedInput = input;
    }
    if (decision.additionalContext !== undefined) contexts.push(decision.additionalContext);
  }
  if (contexts.length > 0) merged.additionalContext = contexts.join("\n");
  return merged;
}

export function hasBlockingHookFailure(results: readonly HookResult[]): boolean {
  return results.some((result) => !result.success && result.blocking);
}

// What the engine reports when a blocking hook stops an event's step; undefined when
// no hook blocked or the event is only reported.
const BLOCK_MESSAGES: Partial<Record<string, string>> = {
  task_start: "Hook 阻止任务开始：",
  user_prompt_submit: "Hook 阻止本次提交：",
  pre_compact: "Hook 阻止上下文压缩：",
  before_tool: "Hook 阻止工具执行：",
  after_tool: "Hook 报告工具执行失败：",
  task_complete: "Hook 报告任务完成失败：",
};

export function hookBlockMessage(event: string, results: readonly HookResult[]): string | undefined {
  const prefix = BLOCK_MESSAGES[event];
  const blocker = results.find((result) => !result.success && result.blocking);
  return prefix && blocker ? prefix + blocker.hookName : undefined;
}

// The user-message suffix of the merged additional context ("" for none).
export function hookContextBlock(additionalContext: string | undefined): string {
  if (additionalContext === undefined || additionalContext === "") return "";
  return `\n\n<hook_context>\n${additionalContext}\n</hook_context>`;
}

// ---- Handlers --------------------------------------------------------------------------

function abortError(signal: AbortSignal): unknown {
  const reason = (signal as AbortSignal & { reason?: unknown }).reason;
  if (reason !== undefined) return reason;
  const error = new Error("Aborted");
  error.name = "AbortError";
  return error;
}

function outputOf(reply: unknown): HookRunOutput {
  const record: JsonObject = isPlainObject(reply) ? reply : {};
  const output: HookRunOutput = {
    success: record.success === true,
    stdout: text(record.stdout),
    stderr: text(record.stderr),
    exit_code: typeof record.exit_code === "number" ? record.exit_code : null,
  };
  if (record.cancelled === true) output.cancelled = true;
  return output;
}

// The shell runner through the native command, cancellable by the run's signal: an abort
// becomes one cancel_command and the result reports what the command actually did.
export const nativeCommandExecutor: HookCommandExecutor = async (request) => {
  const { signal } = request;
  if (signal && signal.aborted) throw abortError(signal);
  const args: JsonObject = {
    cmd: request.cmd,
    args: request.args,
    timeoutSecs: request.timeoutSecs,
    env: request.env,
    trackWorkspaceChanges: request.trackWorkspaceChanges,
  };
  if (request.cwd !== undefined && request.cwd !== "") args.cwd = request.cwd;
  if (request.workspacePath !== undefined && request.workspacePath !== "") args.workspacePath = request.workspacePath;
  if (!signal) return outputOf(await invokeNative("exec_command", args));
  const commandId = randomUuid();
  args.commandId = commandId;
  let cancel: Promise<unknown> | undefined;
  let cancelFailed = false;
  const onAbort = () => {
    if (cancel) return;
    cancel = invokeNative("cancel_command", { commandId }).catch(() => {
      cancelFailed = true;
    });
  };
  signal.addEventListener("abort", onAbort);
  try {
    const output = outputOf(await invokeNative("exec_command", args));
    if (cancel) await cancel;
    if (cancelFailed) output.stderr += "\n停止请求未送达；已等待命令实际结束，请检查执行结果。";
    return output;
  } finally {
    signal.removeEventListener("abort", onAbort);
  }
};

// Header lines: "name: value", one per line; a later line of the same name wins.
export function parseHookHeaders(lines: string): Record<string, string> {
  const headers: Record<string, string> = {};
  for (const line of typeof lines === "string" ? lines.split(/\r?\n/) : []) {
    const colon = line.indexOf(":");
    if (colon < 1) continue;
    const name = line.slice(0, colon).trim();
    if (name === "") continue;
    setHeader(headers, name, line.slice(colon + 1).trim());
  }
  return headers;
}

// Header names are compared without case: a later one replaces an earlier one.
function setHeader(headers: Record<string, string>, name: string, value: string): void {
  for (const known of Object.keys(headers)) {
    if (known.toLowerCase() === name.toLowerCase()) delete headers[known];
  }
  headers[name] = value;
}

function withHeaderLines(headers: Record<string, string>, lines: string): Record<string, string> {
  const out = { ...headers };
  const extra = parseHookHeaders(lines);
  for (const name of Object.keys(extra)) setHeader(out, name, extra[name]);
  return out;
}

function timer(ms: number, fire: () => void): () => void {
  const g = globalThis as { setTimeout?: (fn: () => void, ms: number) => unknown; clearTimeout?: (id: unknown) => void };
  if (typeof g.setTimeout !== "function") return () => undefined;
  const id = g.setTimeout(fire, ms);
  return () => {
    if (typeof g.clearTimeout === "function") g.clearTimeout(id);
  };
}

export const fetchHttpExecutor: HookHttpExecutor = async (request) => {
  const g = globalThis as {
    fetch?: (url: string, init: Record<string, unknown>) => Promise<{ status: number; text(): Promise<string> }>;
    AbortController?: new () => AbortController;
  };
  if (typeof g.fetch !== "function" || typeof g.AbortController !== "function") {
    return { success: false, stdout: "", stderr: "当前环境没有可用的 HTTP 客户端", exit_code: null };
  }
  const controller = new g.AbortController();
  let aborted = false;
  const abort = () => {
    aborted = true;
    controller.abort();
  };
  const stop = timer(request.timeoutSeconds * 1000, abort);
  const signal = request.signal;
  if (signal && signal.aborted) abort();
  if (signal) signal.addEventListener("abort", abort);
  try {
    const response = await g.fetch(request.url, {
      method: request.method,
      headers: request.headers,
      body: request.method === "GET" || request.method === "HEAD" ? undefined : request.body,
      signal: controller.signal,
    });
    const body = clip(await response.text(), MAX_OUTPUT_CHARS);
    const ok = response.status >= 200 && response.status <= 299;
    return { success: ok, stdout: body, stderr: ok ? "" : `HTTP ${response.status}`, exit_code: response.status };
  } catch (error) {
    return { success: false, stdout: "", stderr: aborted ? "请求超时或已取消" : errorMessage(error), exit_code: null };
  } finally {
    stop();
    if (signal) signal.removeEventListener("abort", abort);
  }
};

export const nativeMcpExecutor: HookMcpExecutor = (serverId, toolName, args) => {
  const call = toolServices().callMcpTool;
  if (call) return call(serverId, toolName, args);
  return invokeNative("mcp_call_tool", { serverId, toolName, arguments: args });
};

// The text of an MCP tool result.
export function mcpResultText(result: unknown): string {
  if (typeof result === "string") return result;
  if (isPlainObject(result)) {
    if (typeof result.content === "string") return result.content;
    if (Array.isArray(result.content)) {
      return result.content
        .map((item) => (typeof item === "string" ? item : isPlainObject(item) && typeof item.text === "string" ? item.text : ""))
        .filter((item) => item !== "")
        .join("\n");
    }
  }
  return JSON.stringify(result) ?? "";
}

export async function executeHttpHook(
  hook: HookRecord,
  payload: string,
  context: HookContext,
  http: HookHttpExecutor = fetchHttpExecutor,
): Promise<HookRunOutput> {
  const headers = withHeaderLines({ "content-type": "application/json" }, hook.httpHeaders);
  return http(
    {
      url: text(hook.command).trim(),
      method: hook.httpMethod,
      headers,
      body: payload,
      timeoutSeconds: hook.timeoutSeconds,
      signal: context.signal,
    },
    hook,
  );
}

const MCP_ARGUMENTS_MESSAGE = "MCP 工具的附加参数必须是合法 JSON 对象";

export async function executeMcpToolHook(
  hook: HookRecord,
  payload: string,
  mcp: HookMcpExecutor = nativeMcpExecutor,
): Promise<HookRunOutput> {
  const fixedText = hook.mcpArguments.trim();
  let fixed: JsonObject = {};
  if (fixedText !== "") {
    let parsed: unknown;
    try {
      parsed = hook.mcpArguments.length <= MAX_MCP_ARGUMENT_CHARS ? JSON.parse(fixedText) : undefined;
    } catch {
      parsed = undefined;
    }
    if (!isPlainObject(parsed)) return { success: false, stdout: "", stderr: MCP_ARGUMENTS_MESSAGE, exit_code: null };
    fixed = parsed;
  }
  const args: JsonObject = JSON.parse(payload) as JsonObject;
  for (const key of Object.keys(fixed)) {
    Object.defineProperty(args, key, { value: fixed[key], enumerable: true, writable: true, configurable: true });
  }
  const seconds = hook.timeoutSeconds;
  let stop: () => void = () => undefined;
  // The time-out ends the wait; the tool call itself runs on.
  const timeout = new Promise<never>((_, reject) => {
    stop = timer(seconds * 1000, () => reject(new Error(`MCP 工具 Hook 超时（${seconds} 秒）`)));
  });
  try {
    const result = await Promise.race([mcp(hook.mcpServerId.trim(), hook.mcpToolName.trim(), args), timeout]);
    const body = mcpResultText(result);
    const failed = isPlainObject(result) && result.isError === true;
    return {
      success: !failed,
      stdout: clip(body, MAX_OUTPUT_CHARS),
      stderr: failed ? clip(body, MAX_MCP_STDERR_CHARS) : "",
      exit_code: failed ? 1 : 0,
    };
  } catch (error) {
    return { success: false, stdout: "", stderr: errorMessage(error), exit_code: null };
  } finally {
    stop();
  }
}

export function executePromptHook(hook: HookRecord, payload: string): HookRunOutput {
  const body = `${hook.promptText.trim()}\n\n<hook_event>${payload}</hook_event>`;
  return {
    success: true,
    stdout: JSON.stringify({ additionalContext: clip(body, MAX_PROMPT_CONTEXT_CHARS) }),
    stderr: "",
    exit_code: 0,
  };
}

let agentHookRunner: AgentHookRunner | undefined;

export function registerAgentHookRunner(runner: AgentHookRunner | undefined): void {
  agentHookRunner = runner;
}

export async function executeAgentHook(hook: HookRecord, payload: string, context: HookContext): Promise<HookRunOutput> {
  if (!agentHookRunner) {
    return { success: false, stdout: "", stderr: "当前环境没有可用的 Agent 执行器，无法运行子 Agent Hook", exit_code: 1 };
  }
  const answer = await agentHookRunner(hook, payload, context);
  const trimmed = typeof answer === "string" ? answer.trim() : "";
  if (trimmed === "") return { success: false, stdout: "", stderr: "子 Agent 没有返回内容", exit_code: 1 };
  const body = `Hook 子 Agent「${text(hook.name)}」的评估：\n${clip(trimmed, MAX_CONTEXT_CHARS)}`;
  return { success: true, stdout: JSON.stringify({ additionalContext: body }), stderr: "", exit_code: 0 };
}

// ---- Running -------------------------------------------------------------------------

export interface HookExecutors {
  command: HookCommandExecutor;
  http: HookHttpExecutor;
  mcp: HookMcpExecutor;
}

async function runHandler(
  hook: HookRecord,
  event: string,
  context: HookContext,
  executors: HookExecutors,
): Promise<HookRunOutput> {
  const payload = hookPayload(event, context);
  switch (hook.kind) {
    case "http":
      return executeHttpHook(hook, payload, context, executors.http);
    case "mcp_tool":
      return executeMcpToolHook(hook, payload, executors.mcp);
    case "prompt":
      return executePromptHook(hook, payload);
    case "agent":
      return executeAgentHook(hook, payload, context);
    default:
      return executors.command({
        cmd: text(hook.command).trim(),
        args: [],
        cwd: context.workspacePath,
        workspacePath: context.workspacePath,
        // The runner takes whole seconds; a fraction is rounded up, never cut short.
        timeoutSecs: Math.ceil(hook.timeoutSeconds),
        env: hookEnvironment(event, context),
        trackWorkspaceChanges: false,
        signal: context.signal,
      });
  }
}

function resultOf(hook: HookRecord, event: string, output: HookRunOutput): HookResult {
  const result: HookResult = {
    hookId: text(hook.id),
    hookName: text(hook.name),
    event,
    success: output.success === true,
    cancelled: output.cancelled === true,
    blocking: hook.failurePolicy === "block",
    stdout: text(output.stdout),
    stderr: text(output.stderr),
    exitCode: typeof output.exit_code === "number" ? output.exit_code : null,
  };
  const decision = parseHookDecision(result.stdout);
  if (decision) result.decision = decision;
  return result;
}

export async function executeHook(
  hook: HookRecord,
  event: string,
  context: HookContext,
  executors: HookExecutors,
): Promise<HookResult> {
  try {
    return resultOf(hook, event, await runHandler(hook, event, context, executors));
  } catch (error) {
    return {
      ...resultOf(hook, event, { success: false, stdout: "", stderr: errorMessage(error), exit_code: null }),
      cancelled: context.signal ? context.signal.aborted : false,
    };
  }
}

export interface HookSettingsLike {
  hooksEnabled?: unknown;
  hooks?: unknown;
}

export async function runHooks(
  settings: HookSettingsLike,
  event: string,
  context: HookContext,
  command: HookCommandExecutor = nativeCommandExecutor,
  http: HookHttpExecutor = fetchHttpExecutor,
  mcp: HookMcpExecutor = nativeMcpExecutor,
): Promise<HookResult[]> {
  const normalised = normalizeAgentSettings({ hooksEnabled: settings.hooksEnabled, hooks: settings.hooks });
  if (!normalised.hooksEnabled) return [];
  const hooks = (normalised.hooks as HookRecord[]).filter(
    (hook) => hook.enabled === true && hook.event === event && isHookConfigured(hook),
  );
  const executors: HookExecutors = { command, http, mcp };
  const results: HookResult[] = [];
  for (const hook of hooks) {
    if (context.signal && context.signal.aborted) break;
    const refusal =
      hook.kind === "prompt"
        ? undefined
        : context.readOnlySubAgent
          ? READ_ONLY_SUBAGENT_HOOK_REFUSAL
          : context.restrictedRetry
            ? RESTRICTED_RETRY_HOOK_REFUSAL
            : undefined;
    if (refusal) {
      results.push({
        ...resultOf(hook, event, { success: false, stdout: "", stderr: refusal, exit_code: null }),
        blocking: true,
      });
      break;
    }
    const result = await executeHook(hook, event, context, executors);
    results.push(result);
    if (result.cancelled || (!result.success && result.blocking)) break;
  }
  return results;
}

// HTTP header lines kept in the credential store (the record holds ""): fetched when the
// settings reader has not supplied them. A runtime without the command sends none.
export const credentialHttpExecutor: HookHttpExecutor = async (request, hook) => {
  if (hook.httpHeaders === "" && typeof hook.id === "string" && hook.id !== "") {
    try {
      const stored = await invokeNative<unknown>("get_hook_headers", { hookId: hook.id });
      if (typeof stored === "string" && stored !== "") {
        return fetchHttpExecutor({ ...request, headers: withHeaderLines(request.headers, stored) }, hook);
      }
    } catch (error) {
      if (!isUnsupportedCommandError(error)) {
        return { success: false, stdout: "", stderr: errorMessage(error), exit_code: null };
      }
    }
  }
  return fetchHttpExecutor(request, hook);
};

// The hooks of the current agent settings, read afresh for every event.
export function runConfiguredHooks(event: string, context: HookContext): Promise<HookResult[]> {
  return runHooks(getAgentSettings(), event, context, nativeCommandExecutor, credentialHttpExecutor, nativeMcpExecutor);
}
