// Tool execution: one tool call of the model, after the loop has passed it through the
// policies, hooks and approvals, becomes native commands (snake_case tool arguments in,
// camelCase command arguments out) and exactly one ToolResult. A failed tool never
// throws: the model sees every failure as a result. The same code runs in the desktop
// page and in a headless run; only the way `invoke` reaches the command differs, so a
// command only the desktop offers fails headless with the router's refusal.
import { invokeNative } from "../native/invoke";
import { isGenerationTool, isMutatingCall } from "./definitions";
import { fileReadWindow, readWindowArguments } from "./toolOutput";
import type { JsonObject, ToolCall, ToolResult } from "./types";
import { errorMessage, isPlainObject } from "./types";
import { randomUuid } from "./uuid";
import { languageServerForPath as sharedLanguageServerForPath } from "../symbols/languageServers";

export const NOT_CONNECTED = "原生运行时尚未接入该命令";

export interface ToolResultCacheLike {
  matchesWorkspace(workspacePath: string | undefined): boolean;
  clear(): void;
  execute(call: ToolCall, signal: AbortSignal | undefined, executor: () => Promise<ToolResult>): Promise<ToolResult>;
}

export interface ToolExecutionContext {
  signal?: AbortSignal;
  toolResultCache?: ToolResultCacheLike;
  workspacePath?: string;
  generationApproval?: unknown;
  onBatchProgress?: (progress: unknown) => void;
  dispatchSubAgents?: (tasks: unknown, call: ToolCall) => Promise<unknown>;
  runReview?: (focus?: string) => Promise<unknown>;
}

// The agent settings members the tools read (the settings module owns the record).
export interface ToolAgentSettings {
  skillsEnabled?: boolean;
  autoDiscoverSkills?: boolean;
  userSkills?: { name?: string; description?: string; instructions?: string; enabled?: boolean }[];
  languageServers?: {
    id?: string;
    name?: string;
    command?: string;
    args?: string | string[];
    extensions?: string | string[];
    enabled?: boolean;
  }[];
}

// Engine modules of other subsystems that some tools go through (web context and search,
// media generation, the MCP client, the batch-edit client, agent settings, skill
// formatting). Each registers itself; until it has, the tool falls back to the plain
// native command where one exists, or answers that the runtime does not offer it.
export interface ToolServices {
  webFetch?: (url: unknown, maxChars: unknown, signal?: AbortSignal) => Promise<unknown>;
  webSearch?: (query: unknown, limit: unknown, signal?: AbortSignal) => Promise<unknown>;
  listGenerationEndpoints?: () => Promise<unknown>;
  runGeneration?: (
    call: ToolCall,
    options: { workspacePath?: string; signal?: AbortSignal; approval?: unknown },
  ) => Promise<ToolResult>;
  executeBatchTool?: (
    call: ToolCall,
    options: { workspacePath: string; signal?: AbortSignal; onBatchProgress?: (progress: unknown) => void },
  ) => Promise<ToolResult>;
  getAgentSettings?: () => Promise<ToolAgentSettings>;
  formatSkillForModel?: (listed: unknown, raw: string) => string;
  callMcpTool?: (serverId: unknown, toolName: unknown, args: unknown) => Promise<unknown>;
  listMcpTools?: () => Promise<unknown>;
  listMcpResources?: () => Promise<unknown>;
  listMcpPrompts?: () => Promise<unknown>;
  readMcpResource?: (serverId: unknown, uri: unknown) => Promise<unknown>;
  getMcpPrompt?: (serverId: unknown, promptName: unknown, args: unknown) => Promise<unknown>;
}

let services: ToolServices = {};

export function setToolServices(next: ToolServices): void {
  services = { ...services, ...next };
}

// The services registered so far (the hooks reach the MCP client through them).
export function toolServices(): Readonly<ToolServices> {
  return services;
}

export function resetToolServices(): void {
  services = {};
}

// ---- helpers -------------------------------------------------------------------------

interface StopCarrier {
  stopFailure?: unknown;
  stopContext?: unknown;
  stopFollowupFailures?: unknown;
}

function failure(error: string, extra: Partial<ToolResult> = {}): ToolResult {
  return { success: false, error, ...extra };
}

function ok(result: unknown): ToolResult {
  return { success: true, result };
}

// The reason an aborted signal carries, or a plain abort error where the engine has none.
export function abortReason(signal: AbortSignal): unknown {
  const reason = (signal as AbortSignal & { reason?: unknown }).reason;
  if (reason !== undefined) return reason;
  const error = new Error("操作已取消");
  error.name = "AbortError";
  return error;
}

// Runs `work` and, while it runs, turns an abort of the signal into one cancel command.
// The work itself runs to its end and reports what actually happened.
async function withCancel<T>(signal: AbortSignal | undefined, cancel: () => Promise<unknown>, work: () => Promise<T>): Promise<T> {
  if (!signal) return work();
  let sent = false;
  const onAbort = () => {
    if (sent) return;
    sent = true;
    // A cancel that fails changes nothing about the result the work reports.
    cancel().catch(() => undefined);
  };
  signal.addEventListener("abort", onAbort);
  try {
    return await work();
  } finally {
    signal.removeEventListener("abort", onAbort);
  }
}

function str(args: JsonObject, key: string): string | undefined {
  const value = args[key];
  return typeof value === "string" ? value : undefined;
}

// The script-side unwrapping of a file or git envelope {success, data, error}.
function unwrapEnvelope(reply: unknown, fallback: string, needsData: boolean): JsonObject {
  if (!isPlainObject(reply)) throw new Error(fallback);
  if (reply.success !== true || (needsData && (reply.data === undefined || reply.data === null))) {
    const message = typeof reply.error === "string" && reply.error !== "" ? reply.error : fallback;
    const error = new Error(message) as Error & StopCarrier;
    if (reply.stop_failure !== undefined && reply.stop_failure !== null && reply.stop_failure !== false) {
      error.stopFailure = reply.stop_failure;
    }
    throw error;
  }
  return reply;
}

async function fsCall(command: string, args: JsonObject, fallback: string, needsData = true): Promise<unknown> {
  return unwrapEnvelope(await invokeNative(command, args), fallback, needsData).data;
}

async function gitCall(command: string, args: JsonObject, needsData = false): Promise<JsonObject> {
  return unwrapEnvelope(await invokeNative(command, args), "Git 操作失败", needsData);
}

async function agentSettings(): Promise<ToolAgentSettings> {
  if (services.getAgentSettings) return services.getAgentSettings();
  try {
    const text = await invokeNative<unknown>("persistent_kv_get", { key: "quelvarin.agent-settings.v1" });
    const parsed = typeof text === "string" ? JSON.parse(text) : undefined;
    return isPlainObject(parsed) ? (parsed as ToolAgentSettings) : {};
  } catch {
    // An unreadable settings record reads as the defaults.
    return {};
  }
}

function repoPath(args: JsonObject, workspacePath: string | undefined): string | undefined {
  const given = str(args, "repo_path");
  return given !== undefined && given.trim() !== "" ? given : workspacePath;
}

// repo_path, when given, must be a real path; limit a whole number within its range.
function checkRepoPath(args: JsonObject): string | undefined {
  if (args.repo_path === undefined) return undefined;
  if (typeof args.repo_path !== "string" || args.repo_path.trim() === "") return "repo_path 必须是非空字符串";
  return undefined;
}

function checkLimit(args: JsonObject, max: number): string | undefined {
  const limit = args.limit;
  if (limit === undefined) return undefined;
  if (typeof limit !== "number" || !Number.isInteger(limit) || limit < 1 || limit > max) {
    return `limit 必须是 1 到 ${max} 的整数`;
  }
  return undefined;
}

function checkBoolean(args: JsonObject, key: string, message: string): string | undefined {
  return args[key] === undefined || typeof args[key] === "boolean" ? undefined : message;
}

// {repoPath, workspacePath} and the command's own members.
function gitArgs(args: JsonObject, ctx: ToolExecutionContext, extra: JsonObject = {}): JsonObject {
  return { repoPath: repoPath(args, ctx.workspacePath), workspacePath: ctx.workspacePath, ...extra };
}

// A git list command after its argument checks: the envelope, or the refusal.
async function gitList(
  command: string,
  args: JsonObject,
  ctx: ToolExecutionContext,
  maxLimit: number,
  sendLimit: boolean,
): Promise<{ reply: JsonObject } | ToolResult> {
  const fault = checkRepoPath(args) ?? checkLimit(args, maxLimit);
  if (fault) return failure(fault);
  return { reply: await gitCall(command, gitArgs(args, ctx, sendLimit ? { limit: args.limit } : {}), true) };
}

const GIT_LIST_SCOPE = "只读列表：不执行 fetch，不改动仓库；条数受 limit 限制，以 summary 为准判断是否完整。";

function listSummary(reply: JsonObject, key: string): unknown {
  const summary = reply[key];
  if (!isPlainObject(summary)) throw new Error("Git 列表缺少统计信息");
  return summary;
}

function listOf(value: string | string[] | undefined): string[] {
  if (Array.isArray(value)) return value.filter((item) => typeof item === "string");
  if (typeof value === "string") return value.split(/[\s,]+/).filter((item) => item !== "");
  return [];
}

function languageServerForPath(settings: ToolAgentSettings, path: string) {
  return sharedLanguageServerForPath(settings.languageServers, path);
}

type LanguageServer = NonNullable<ReturnType<typeof languageServerForPath>>;

function lspRequest(server: LanguageServer, args: JsonObject, workspacePath: string | undefined): JsonObject {
  const name = typeof server.name === "string" && server.name.trim() !== "" ? server.name.trim() : "语言服务器";
  return {
    server_id: server.id ?? "",
    name,
    command: server.command,
    args: listOf(server.args),
    path: args.path,
    line: args.line,
    column: args.column ?? 1,
    workspace_path: workspacePath ?? null,
    include_declaration: args.include_declaration ?? true,
    max_results: args.max_results ?? 100,
  };
}

// ---- rows ----------------------------------------------------------------------------

type Row = (args: JsonObject, ctx: ToolExecutionContext, call: ToolCall) => Promise<ToolResult | { value: unknown }>;

const value = (v: unknown) => ({ value: v });

function codeIntelligence(ctx: ToolExecutionContext, request: JsonObject): Promise<unknown> {
  return invokeNative("code_intelligence", { workspacePath: ctx.workspacePath, request });
}

async function execCommand(args: JsonObject, ctx: ToolExecutionContext): Promise<ToolResult> {
  const cwd = str(args, "cwd");
  const request: JsonObject = {
    cmd: args.cmd,
    args: args.args ?? [],
    cwd: cwd !== undefined && cwd.trim() !== "" ? cwd : ctx.workspacePath,
    timeoutSecs: args.timeout_secs ?? 120,
    workspacePath: ctx.workspacePath,
    trackWorkspaceChanges: true,
  };
  const commandId = ctx.signal ? randomUuid() : undefined;
  if (commandId) request.commandId = commandId;
  const output = await withCancel(
    ctx.signal,
    () => invokeNative("cancel_command", { commandId }),
    () => invokeNative<unknown>("exec_command", request),
  );
  const record: JsonObject = isPlainObject(output) ? output : {};
  if (record.success === true) return ok(output);
  const stderr = typeof record.stderr === "string" ? record.stderr.trim() : "";
  let error = stderr;
  if (error === "") {
    const code = record.exit_code;
    error =
      code === 0
        ? "命令退出码为 0，但输出收集未成功完成；请检查工具输出，不能据此判定验证通过"
        : `命令退出码：${typeof code === "number" ? code : "未知"}`;
  }
  return failure(error, { result: output });
}

const CANCEL_AFTER_COMMIT = "取消请求未送达；原生操作已结束，以下结果保留实际提交状态，请检查批次恢复记录：";

async function batchTool(call: ToolCall, args: JsonObject, ctx: ToolExecutionContext): Promise<ToolResult> {
  const workspacePath = ctx.workspacePath;
  if (typeof workspacePath !== "string" || workspacePath.trim() === "") return failure("批次重构需要明确的工作区");
  if (services.executeBatchTool) {
    return services.executeBatchTool(call, { workspacePath, signal: ctx.signal, onBatchProgress: ctx.onBatchProgress });
  }
  const run = (request: JsonObject) => {
    const operationId = `op-${randomUuid()}`;
    return withCancel(
      ctx.signal,
      () => invokeNative("cancel_refactor", { workspacePath, operationId }),
      () => invokeNative<unknown>("refactor_operation", { workspacePath, operationId, request }),
    );
  };
  let report: unknown;
  if (call.name === "batch_replace") {
    report = await run({ operation: "batch_replace", edits: args.edits, label: args.label });
  } else {
    const rename: JsonObject = {
      old_name: args.old_name,
      new_name: args.new_name,
      path: args.path,
      line: args.line,
      column: args.column,
      include_comments: args.include_comments ?? false,
    };
    if (args.dry_run === true) return ok(await run({ operation: "rename_preview", ...rename }));
    const previewId = str(args, "preview_id");
    if (previewId === undefined || previewId.trim() === "") {
      return failure("必须先dry_run，再传入返回的preview_id；禁止直接重命名");
    }
    await run({ operation: "rename_targets", preview_id: previewId });
    report = await run({
      operation: "apply_rename",
      ...rename,
      preview_id: previewId,
      allow_syntactic: args.allow_syntactic === true,
    });
  }
  const record: JsonObject = isPlainObject(report) ? report : {};
  const committed = record.status === "committed";
  if (committed && ctx.signal && ctx.signal.aborted) {
    return failure(CANCEL_AFTER_COMMIT + stringifyShort(record.status), { result: report });
  }
  if (committed) return ok(report);
  const error = typeof record.error === "string" && record.error !== "" ? record.error : "批次未提交";
  return failure(error, { result: report });
}

function stringifyShort(v: unknown): string {
  return typeof v === "string" ? v : JSON.stringify(v) ?? "";
}

async function skillsSwitch(): Promise<ToolAgentSettings> {
  const settings = await agentSettings();
  if (settings.skillsEnabled === false) throw new Error("Skills 已在设置中关闭");
  return settings;
}

function enabledUserSkills(settings: ToolAgentSettings) {
  return (settings.userSkills ?? []).filter(
    (skill) => skill.enabled !== false && typeof skill.name === "string" && skill.name.trim() !== "",
  );
}

function discoveryOn(settings: ToolAgentSettings): boolean {
  return settings.autoDiscoverSkills !== false;
}

const ROWS: Record<string, Row> = {
  list_generation_endpoints: async () => {
    if (!services.listGenerationEndpoints) return failure(NOT_CONNECTED);
    return value(await services.listGenerationEndpoints());
  },
  batch_replace: (args, ctx, call) => batchTool(call, args, ctx),
  rename_symbol: (args, ctx, call) => batchTool(call, args, ctx),
  read_tool_output: async (args) =>
    value(await invokeNative("read_tool_output", { id: args.id, offset: args.offset })),
  dispatch_subagents: async (args, ctx, call) => {
    if (!ctx.dispatchSubAgents) return failure("当前执行上下文未授权子任务分发");
    return value(await ctx.dispatchSubAgents(args.tasks, call));
  },
  review_changes: async (args, ctx) => {
    if (!ctx.runReview) return failure("当前执行上下文未授权独立审查");
    const focus = str(args, "focus");
    return value(await (focus !== undefined ? ctx.runReview(focus) : ctx.runReview()));
  },
  web_fetch: async (args, ctx) => {
    if (!services.webFetch) return failure(NOT_CONNECTED);
    return value(await services.webFetch(args.url, args.max_chars, ctx.signal));
  },
  read_file: async (args, ctx) => {
    // Window arguments are checked before anything is read.
    readWindowArguments(args);
    const content = await fsCall("read_file", { path: args.path, workspacePath: ctx.workspacePath }, "Failed to read file");
    if (typeof content !== "string") throw new Error("Failed to read file");
    return value(fileReadWindow(content, args));
  },
  write_file: async (args, ctx) => {
    await fsCall("write_file", { path: args.path, content: args.content, workspacePath: ctx.workspacePath }, "Failed to write file", false);
    return value(`File written: ${args.path}`);
  },
  write_binary_file: async (args, ctx) =>
    value(
      await fsCall(
        "write_binary_file",
        { path: args.path, contentBase64: args.content_base64, workspacePath: ctx.workspacePath },
        "二进制写入失败",
      ),
    ),
  list_dir: async (args, ctx) =>
    value(await fsCall("list_dir", { path: args.path, workspacePath: ctx.workspacePath }, "Failed to list directory")),
  search_files: async (args, ctx) => {
    const root = await fsCall("get_cwd", { workspacePath: ctx.workspacePath }, "Failed to get current directory");
    if (typeof root !== "string" || root === "") throw new Error("Failed to get current directory");
    return value(
      await invokeNative("search_files", { workspacePath: root, query: args.query, maxResults: args.max_results }),
    );
  },
  search_content: async (args, ctx) => {
    const reply = unwrapEnvelope(
      await invokeNative("search_content", {
        pattern: args.pattern,
        path: args.path ?? ".",
        maxResults: args.max_results ?? 100,
        workspacePath: ctx.workspacePath,
      }),
      "内容搜索失败",
      true,
    );
    const summary = isPlainObject(reply.search_summary) ? reply.search_summary : null;
    const note =
      summary && typeof summary.note === "string"
        ? summary.note
        : "当前旧运行时未提供省略统计，不能据此认定结果完整。";
    return value({ items: reply.data, summary, note });
  },
  search_symbols: async (args, ctx) =>
    value(await codeIntelligence(ctx, { operation: "search_symbols", query: args.query, max_results: args.max_results })),
  find_references: async (args, ctx) => {
    const path = str(args, "path");
    const whole = path !== undefined && typeof args.line === "number" && typeof args.column === "number";
    const server = whole ? languageServerForPath(await agentSettings(), path) : undefined;
    if (server) {
      try {
        const request = lspRequest(server, { ...args, max_results: args.max_results ?? 200 }, ctx.workspacePath);
        const references = await invokeNative("lsp_references", { request });
        const definition = await invokeNative("lsp_definition", { request });
        return value({ confidence: "semantic", references, definition });
      } catch {
        // A failing language server falls back to the syntactic references below.
      }
    }
    return value(
      await codeIntelligence(ctx, { operation: "find_references", symbol: args.symbol, max_results: args.max_results }),
    );
  },
  search_code: async (args, ctx) =>
    value(
      await codeIntelligence(ctx, {
        operation: "search_code",
        query: args.query,
        limit: args.limit,
        path_prefix: args.path_prefix ?? "",
      }),
    ),
  project_overview: async (args, ctx) =>
    value(await codeIntelligence(ctx, { operation: "project_overview", max_depth: args.max_depth })),
  call_hierarchy: async (args, ctx) =>
    value(
      await codeIntelligence(ctx, {
        operation: "call_hierarchy",
        symbol: args.symbol,
        direction: args.direction ?? "incoming",
        max_depth: args.max_depth,
        limit: args.limit,
      }),
    ),
  language_definition: (args, ctx) => languageQuery("lsp_definition", args, ctx),
  language_references: (args, ctx) => languageQuery("lsp_references", args, ctx),
  replace_text: async (args, ctx) => {
    const count = await fsCall(
      "replace_text",
      {
        path: args.path,
        oldText: args.old_text,
        newText: args.new_text,
        replaceAll: args.replace_all ?? false,
        workspacePath: ctx.workspacePath,
      },
      "精确替换失败",
    );
    return value(`Replaced ${count} occurrence(s) in ${args.path}`);
  },
  delete_file: async (args, ctx) => {
    await fsCall("delete_file", { path: args.path, workspacePath: ctx.workspacePath }, "Failed to delete file", false);
    return value(`File deleted: ${args.path}`);
  },
  create_dir: async (args, ctx) => {
    await fsCall("create_dir", { path: args.path, workspacePath: ctx.workspacePath }, "Failed to create directory", false);
    return value(`Directory created: ${args.path}`);
  },
  get_cwd: async (_args, ctx) => {
    const root = await fsCall("get_cwd", { workspacePath: ctx.workspacePath }, "Failed to get current directory");
    if (typeof root !== "string" || root === "") throw new Error("Failed to get current directory");
    return value(root);
  },
  get_runtime_environment: async () => value(await invokeNative("get_runtime_environment", {})),
  git_status: async (args, ctx) => value((await gitCall("git_status", gitArgs(args, ctx), true)).data),
  git_list_files: async (args, ctx) => {
    const reply = await gitList("git_list_files", args, ctx, 20_000, true);
    if (!("reply" in reply)) return reply;
    return value({ summary: listSummary(reply.reply, "file_list_summary"), scope: GIT_LIST_SCOPE, files: reply.reply.data });
  },
  git_list_branches: async (args, ctx) => {
    const reply = await gitList("git_list_branches", args, ctx, 2000, false);
    if (!("reply" in reply)) return reply;
    const all = Array.isArray(reply.reply.data) ? reply.reply.data : [];
    // The native list has no limit of its own; the script keeps the first `limit`.
    const limit = typeof args.limit === "number" ? args.limit : 200;
    const branches = all.slice(0, limit);
    return value({
      summary: {
        limit,
        total_count: all.length,
        returned_count: branches.length,
        omitted_count: all.length - branches.length,
        truncated: all.length > branches.length,
      },
      scope: GIT_LIST_SCOPE,
      branches,
    });
  },
  git_list_commits: async (args, ctx) => {
    const reply = await gitList("git_list_commits", args, ctx, 2000, true);
    if (!("reply" in reply)) return reply;
    return value({ summary: listSummary(reply.reply, "commit_list_summary"), scope: GIT_LIST_SCOPE, commits: reply.reply.data });
  },
  git_commit: async (args, ctx) => {
    const fault = checkRepoPath(args);
    if (fault) return failure(fault);
    const message = args.message;
    if (typeof message !== "string" || message.trim() === "" || message.indexOf("\u0000") >= 0) {
      return failure("message 必须是非空且不含 NUL 的字符串");
    }
    return value((await gitCall("git_commit", gitArgs(args, ctx, { message }))).data);
  },
  git_push: async (args, ctx) => value((await gitCall("git_push", gitArgs(args, ctx))).data),
  git_init: async (args, ctx) => value((await gitCall("git_init", gitArgs(args, ctx))).data),
  git_diff: async (args, ctx) => {
    const fault = checkBoolean(args, "staged", "staged 必须为布尔值");
    if (fault) return failure(fault);
    const extra = { filePath: str(args, "file_path") ?? null, staged: args.staged === true };
    return value((await gitCall("git_diff", gitArgs(args, ctx, extra))).data);
  },
  git_stage_file: async (args, ctx) =>
    value((await gitCall("git_stage_file", gitArgs(args, ctx, { filePath: args.file_path }))).data),
  git_discard_file: async (args, ctx) =>
    value((await gitCall("git_discard_file", gitArgs(args, ctx, { filePath: args.file_path }))).data),
  exec_command: async (args, ctx) => {
    const fault = checkBoolean(args, "verification", "verification 必须为布尔值");
    if (fault) return failure(fault);
    const timeout = args.timeout_secs;
    if (timeout !== undefined && (typeof timeout !== "number" || !Number.isInteger(timeout) || timeout < 1 || timeout > 600)) {
      return failure("timeout_secs 必须为 1–600 之间的整数");
    }
    return execCommand(args, ctx);
  },
  command_exists: async (args) => value(await invokeNative("command_exists", { cmd: args.cmd })),
  discover_project_checks: async (args, ctx) => {
    const fault = checkBoolean(args, "include_unavailable", "include_unavailable 必须是布尔值");
    if (fault) return failure(fault);
    const changedFiles = Array.isArray(args.changed_files) ? args.changed_files.slice(0, 64) : [];
    const command = args.include_unavailable === true ? "discover_project_check_report" : "discover_project_checks";
    return value(await invokeNative(command, { changedFiles, workspacePath: ctx.workspacePath }));
  },
  detect_toolchains: async () => value(await invokeNative("detect_toolchains", {})),
  start_process: async (args, ctx) => {
    const cwd = str(args, "cwd");
    return value(
      await invokeNative("start_process", {
        cmd: args.cmd,
        args: args.args ?? [],
        cwd: cwd !== undefined && cwd.trim() !== "" ? cwd : ctx.workspacePath,
        pty: args.pty ?? false,
        rows: args.rows,
        cols: args.cols,
        workspacePath: ctx.workspacePath,
      }),
    );
  },
  process_status: async (args) => {
    const request: JsonObject = { processId: args.process_id };
    const keys = ["stdout_length", "stderr_length", "stdout_fingerprint", "stderr_fingerprint"];
    if (keys.some((key) => args[key] !== undefined)) {
      request.cursor = {
        stdoutLength: args.stdout_length ?? 0,
        stderrLength: args.stderr_length ?? 0,
        stdoutFingerprint: args.stdout_fingerprint,
        stderrFingerprint: args.stderr_fingerprint,
      };
    }
    const snapshot = await invokeNative<unknown>("process_status", request);
    return value(isPlainObject(snapshot) ? { ...snapshot, output_note: PROCESS_OUTPUT_NOTE } : snapshot);
  },
  process_write_stdin: async (args) =>
    value(
      await invokeNative("process_write_stdin", {
        processId: args.process_id,
        input: args.input,
        appendNewline: args.append_newline ?? true,
      }),
    ),
  resize_process: async (args) =>
    value(await invokeNative("resize_process", { processId: args.process_id, rows: args.rows, cols: args.cols })),
  stop_process: async (args) => value(await invokeNative("stop_process", { processId: args.process_id })),
  list_skills: async (_args, ctx) => {
    const settings = await skillsSwitch();
    const user = enabledUserSkills(settings).map((skill) => ({
      name: skill.name,
      description: typeof skill.description === "string" && skill.description !== "" ? skill.description : "用户自定义 Skill",
      source: "user",
    }));
    const project = discoveryOn(settings)
      ? await invokeNative<unknown>("list_project_skills", { workspacePath: ctx.workspacePath })
      : [];
    return value([...user, ...(Array.isArray(project) ? project : [])]);
  },
  read_skill: async (args, ctx) => {
    const settings = await skillsSwitch();
    const name = args.name;
    const user = enabledUserSkills(settings).find((skill) => skill.name === name);
    if (user) return value(user.instructions ?? "");
    if (!discoveryOn(settings)) return failure(`Skill 不存在或项目 Skill 自动发现已关闭：${String(name)}`);
    const listed = await invokeNative<unknown>("list_project_skills", { workspacePath: ctx.workspacePath });
    const raw = await invokeNative<unknown>("read_project_skill", { name, workspacePath: ctx.workspacePath });
    const entry = Array.isArray(listed) ? listed.find((item) => isPlainObject(item) && item.name === name) : undefined;
    const text = typeof raw === "string" ? raw : String(raw);
    return value(entry && services.formatSkillForModel ? services.formatSkillForModel(entry, text) : raw);
  },
  read_skill_resource: async (args, ctx) => {
    const settings = await skillsSwitch();
    if (!discoveryOn(settings)) return failure("项目 Skill 自动发现已关闭");
    return value(
      await invokeNative("read_skill_resource", {
        name: args.name,
        resource: args.resource,
        workspacePath: ctx.workspacePath,
      }),
    );
  },
  web_search: async (args, ctx) => {
    if (!services.webSearch) return failure(NOT_CONNECTED);
    try {
      return value(await services.webSearch(args.query, args.limit, ctx.signal));
    } catch (error) {
      return failure(errorMessage(error));
    }
  },
  mcp_list_tools: async () =>
    value(services.listMcpTools ? await services.listMcpTools() : await invokeNative("mcp_list_tools", {})),
  mcp_call_tool: async (args) => {
    const toolArgs = args.arguments ?? {};
    return value(
      services.callMcpTool
        ? await services.callMcpTool(args.server_id, args.tool_name, toolArgs)
        : await invokeNative("mcp_call_tool", { serverId: args.server_id, toolName: args.tool_name, arguments: toolArgs }),
    );
  },
  mcp_list_resources: async () => value(services.listMcpResources ? await services.listMcpResources() : await mcpList("mcp_list_resources")),
  mcp_list_prompts: async () => value(services.listMcpPrompts ? await services.listMcpPrompts() : await mcpList("mcp_list_prompts")),
  mcp_read_resource: async (args) =>
    value(
      services.readMcpResource
        ? await services.readMcpResource(args.server_id, args.uri)
        : await invokeNative("mcp_read_resource", { serverId: args.server_id, uri: args.uri }),
    ),
  mcp_get_prompt: async (args) =>
    value(
      services.getMcpPrompt
        ? await services.getMcpPrompt(args.server_id, args.prompt_name, args.arguments)
        : await invokeNative("mcp_get_prompt", {
            serverId: args.server_id,
            promptName: args.prompt_name,
            arguments: args.arguments ?? null,
          }),
    ),
};

const PROCESS_OUTPUT_NOTE =
  "游标采用UTF-16长度和全文指纹，仅启发式检测当前窗口连续性；reset表示应替换窗口，truncated表示可能有缺口。next_read仅在本次输出完整可见后使用，展示截断时省略游标重新读取；不支持跨进程重启恢复。";

async function mcpList(command: string): Promise<unknown> {
  try {
    return await invokeNative(command, {});
  } catch {
    // Servers without the capability: an empty list, not a failure.
    return [];
  }
}

async function languageQuery(command: string, args: JsonObject, ctx: ToolExecutionContext): Promise<ToolResult | { value: unknown }> {
  const path = str(args, "path") ?? "";
  const server = languageServerForPath(await agentSettings(), path);
  if (!server) {
    return failure(
      `没有为 ${path} 配置并启用语言服务器；可使用 find_references 做词法降级，或在“设置 → 代码智能”中配置 LSP`,
    );
  }
  return value(await invokeNative(command, { request: lspRequest(server, args, ctx.workspacePath) }));
}

// ---- entry ---------------------------------------------------------------------------

function fromError(error: unknown): ToolResult {
  const result = failure(errorMessage(error));
  if (isPlainObject(error) || error instanceof Error) {
    const carrier = error as StopCarrier;
    if (carrier.stopFailure !== undefined) {
      result.stopFailure = carrier.stopFailure;
      if (carrier.stopContext !== undefined) result.stopContext = carrier.stopContext;
      if (carrier.stopFollowupFailures !== undefined) result.stopFollowupFailures = carrier.stopFollowupFailures;
    }
  }
  return result;
}

export async function executeTool(call: ToolCall, ctx: ToolExecutionContext = {}): Promise<ToolResult> {
  if (ctx.signal && ctx.signal.aborted) throw abortReason(ctx.signal);
  const cache = ctx.toolResultCache;
  if (cache && cache.matchesWorkspace(ctx.workspacePath)) {
    if (isMutatingCall(call) || call.name === "dispatch_subagents" || call.name === "review_changes") cache.clear();
    const { toolResultCache: _omitted, ...withoutCache } = ctx;
    return cache.execute(call, ctx.signal, () => executeTool(call, withoutCache));
  }
  const args: JsonObject = isPlainObject(call.arguments) ? call.arguments : {};
  if (isGenerationTool(call.name)) {
    // The pipeline reports its own outcome, partial failures included.
    if (!services.runGeneration) return failure(NOT_CONNECTED);
    return services.runGeneration(call, {
      workspacePath: ctx.workspacePath,
      signal: ctx.signal,
      approval: ctx.generationApproval,
    });
  }
  const row = Object.prototype.hasOwnProperty.call(ROWS, call.name) ? ROWS[call.name] : undefined;
  if (!row) return failure(`Unknown tool: ${call.name}`);
  try {
    const outcome = await row(args, ctx, call);
    return "value" in outcome && !("success" in outcome) ? ok(outcome.value) : (outcome as ToolResult);
  } catch (error) {
    return fromError(error);
  }
}
