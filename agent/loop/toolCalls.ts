// Tool-call handling: every call of a round passes one fixed pipeline (allow-list and
// scope checks, the permission policy, approval and permission hooks, the hooks around
// execution, the lazy checkpoint, execution, bookkeeping) and ends with exactly one
// ToolResult that the model sees, whether it ran, was refused or was rejected. Only
// cancellation, an unconfirmed git stop and errors of the hooks themselves end the run;
// every refusal is a failed result and the next call is handled. Calls run strictly one
// after another in the model's order.
import { CHECKPOINT_MAX_FILES, createCheckpoint } from "../git/checkpoints";
import { invokeNative } from "../native/invoke";
import {
  WORKSPACE_FILE_MUTATION_TOOLS,
  assertAssetCheckpoint,
  checkpointTargets,
  isToolAllowed,
  isVerificationCommand,
  mcpServerRefusal,
  scopedMutationTarget,
  toolNotAllowedMessage,
} from "../tools/commandPolicy";
import { isGenerationTool, isHighRiskTool, isReadOnlyCall, isReadOnlyTool } from "../tools/definitions";
import { describeTool } from "../tools/describe";
import { executeTool } from "../tools/executeTool";
import { approveGenerationPlan, generationResultHasChanges, prepareGenerationCall, type GenerationPlan } from "../providers/generationPipeline";
import { errorMessage, isPlainObject } from "../tools/types";
import { randomUuid } from "../tools/uuid";
import { formatScopedProjectInstructions, readScopedProjectInstructions } from "../workspace/instructions";
import { throwIfAborted, untilAborted } from "./abort";
import type { HookBatch } from "./services";
import { loopServices } from "./services";
import {
  addStopFollowupFailure,
  getStopFailureContext,
  getStopFollowupFailures,
  getStopUnconfirmed,
  markStopUnconfirmed,
  parseGitStopFailure,
} from "./taskOutcome";
import type { StopFollowupFailure } from "./taskOutcome";
import type { LoopState } from "./toolLoop";
import type { ExecutionMode, ToolCall, ToolResult } from "./types";

export const MAX_DISPATCHED_TASKS = 12;
export const CHECKPOINT_LABEL = "文件首次修改前";

// Whether the mode alone asks the user before a call runs.
export function needsApproval(toolName: string, mode: ExecutionMode): boolean {
  if (mode === "fullauto") return false;
  if (isReadOnlyTool(toolName)) return false;
  if (mode === "plan") return true;
  return isHighRiskTool(toolName);
}

export interface RoundState {
  results: (ToolResult | undefined)[];
  userRejected: boolean;
  rulesLoaded: boolean;
}

function failed(error: string, extra: Partial<ToolResult> = {}): ToolResult {
  return { success: false, error, ...extra };
}

function argsOf(call: ToolCall): Record<string, unknown> {
  return isPlainObject(call.arguments) ? call.arguments : {};
}

// ---- scope helpers ----------------------------------------------------------------------

// A workspace-relative path in normal form: no root, drive, "." or ".." component and
// no empty component.
export function isSafeRelativePath(path: string): boolean {
  if (typeof path !== "string") return false;
  const normalised = path.trim().split("\\").join("/");
  if (normalised === "" || normalised.startsWith("/") || /^[A-Za-z]:/.test(normalised)) return false;
  return normalised.split("/").every((part) => part !== "" && part !== "." && part !== "..");
}

export function assertSubAgentWriteScope(call: ToolCall, targets: readonly string[], declared?: readonly string[]): void {
  if (!declared || declared.length === 0) return;
  const paths = declared.map((path) => path.trim().split("\\").join("/"));
  if (call.name === "create_dir") {
    const raw = argsOf(call).path;
    const dir = typeof raw === "string" ? raw.trim().split("\\").join("/").replace(/\/+$/, "") : "";
    if (!isSafeRelativePath(dir) || !paths.some((path) => path.startsWith(dir + "/"))) {
      throw new Error("创建目录超出子任务声明路径");
    }
    return;
  }
  for (const target of targets) {
    const normalised = target.trim().split("\\").join("/");
    if (!isSafeRelativePath(normalised) || paths.indexOf(normalised) < 0) throw new Error("写入超出子任务声明文件范围");
  }
}

// The files a previewed rename will change; a dry run changes none.
export async function renameTargets(call: ToolCall, workspacePath: string | undefined): Promise<string[]> {
  const args = argsOf(call);
  if (call.name !== "rename_symbol" || args.dry_run === true) return [];
  const previewId = args.preview_id;
  if (typeof previewId !== "string" || previewId.trim() === "") {
    throw new Error("必须先dry_run，再传入返回的preview_id；禁止直接重命名");
  }
  const reply = await invokeNative<unknown>("refactor_operation", {
    workspacePath,
    operationId: "op-" + randomUuid(),
    request: { operation: "rename_targets", preview_id: previewId },
  });
  const list = Array.isArray(reply) ? reply : isPlainObject(reply) && Array.isArray(reply.files) ? reply.files : [];
  return list.filter((item): item is string => typeof item === "string");
}

// ---- hooks ------------------------------------------------------------------------------

const NO_HOOKS: HookBatch = { ran: false, results: [] };

export async function runHooks(
  state: LoopState,
  event: string,
  call: ToolCall | undefined,
  extra: Record<string, unknown>,
): Promise<HookBatch> {
  const runner = loopServices().runHooks;
  if (!runner) return NO_HOOKS;
  const batch = await runner(event, {
    ...state.hookContext,
    providerId: state.providerId,
    model: state.model,
    ...(call ? { toolName: call.name } : {}),
    ...extra,
  });
  if (batch.ran && state.cache) state.cache.clear();
  for (const result of batch.results) {
    if (state.options.onHook) state.options.onHook(result);
  }
  return batch;
}

// ---- checkpoint -------------------------------------------------------------------------

async function lazyCheckpoint(state: LoopState, targets: readonly string[]): Promise<void> {
  const cp = state.checkpoint;
  const fresh: string[] = [];
  for (const target of targets) {
    const path = target.split("\\").join("/").trim();
    if (path === "" || path === ".quelvarin" || path.startsWith(".quelvarin/") || cp.paths.has(path)) continue;
    if (fresh.indexOf(path) < 0) fresh.push(path);
  }
  if (fresh.length === 0) return;
  try {
    if (cp.paths.size + fresh.length > CHECKPOINT_MAX_FILES) throw new Error("检查点文件数超限");
    const record = await createCheckpoint(
      state.options.workspacePath,
      fresh,
      CHECKPOINT_LABEL,
      cp.record ? cp.record.runId : undefined,
    );
    cp.record = record;
    for (const path of fresh) cp.paths.add(path);
    if (state.options.onCheckpoint) state.options.onCheckpoint(record);
  } catch (error) {
    throwIfAborted(state.options.signal);
    // The call still runs; from now on the run takes no more checkpoints and the asset
    // writes that depend on a complete checkpoint are refused.
    cp.failed = true;
    if (cp.record && state.options.onCheckpoint) state.options.onCheckpoint({ ...cp.record, partial: true });
  }
}

// ---- bookkeeping --------------------------------------------------------------------------

function payloadOf(result: ToolResult): Record<string, unknown> | undefined {
  return isPlainObject(result.result) ? result.result : undefined;
}

function workspaceChangesCount(result: ToolResult): boolean {
  const payload = payloadOf(result);
  const changes = payload && isPlainObject(payload.workspace_changes) ? payload.workspace_changes : undefined;
  if (!changes) return false;
  return changes.complete === false || (typeof changes.total === "number" && changes.total > 0);
}

// Whether the call changed files, by the evidence of its result. The continuation
// tracker counts only workspace file mutations among ordinary tools, and any command
// whose result reports workspace changes.
export function changedFilesForContinuation(call: ToolCall, result: ToolResult): boolean {
  if (workspaceChangesCount(result)) return true;
  const special =
    call.name === "batch_replace" || call.name === "rename_symbol" || call.name === "dispatch_subagents" || isGenerationTool(call.name);
  if (special) return callChangedFiles(call, result);
  return result.success && WORKSPACE_FILE_MUTATION_TOOLS.has(call.name);
}

export function callChangedFiles(call: ToolCall, result: ToolResult): boolean {
  const payload = payloadOf(result);
  if ((call.name === "batch_replace" || call.name === "rename_symbol") && payload && typeof payload.status === "string") {
    const changed = Array.isArray(payload.changed_files) ? payload.changed_files : Array.isArray(payload.changedFiles) ? payload.changedFiles : [];
    return payload.status !== "rolled_back" && changed.length > 0;
  }
  if (call.name === "dispatch_subagents") {
    return !!payload && Array.isArray(payload.mutatedTasks) && payload.mutatedTasks.length > 0;
  }
  if (isGenerationTool(call.name)) return generationResultHasChanges(result);
  return result.success && !isReadOnlyCall(call);
}

function countsAsSuccess(result: ToolResult): boolean {
  if (!result.success) return false;
  const payload = payloadOf(result);
  if (!payload) return true;
  return payload.success !== false && payload.incomplete !== true && payload.cancelled !== true;
}

// ---- the pipeline -----------------------------------------------------------------------

class Refusal {
  constructor(
    readonly error: string,
    readonly rejected = false,
    readonly userRejected = false,
  ) {}
}

function invalidateFor(state: LoopState, call: ToolCall, targets: readonly string[]): void {
  if (!state.verification) return;
  if (WORKSPACE_FILE_MUTATION_TOOLS.has(call.name)) {
    state.verification.invalidate(targets.slice());
    return;
  }
  const args = argsOf(call);
  const path = typeof args.path === "string" ? args.path : typeof args.file_path === "string" ? args.file_path : undefined;
  state.verification.invalidate(path ? [path] : undefined);
}

async function scopedRules(state: LoopState, round: RoundState, call: ToolCall, targets: readonly string[]): Promise<void> {
  const ruleTarget = scopedMutationTarget(call) ?? targets[0];
  if (ruleTarget === undefined) return;
  const description = describeTool(call);
  try {
    const files: { path: string; content: string }[] = [];
    for (const target of targets.length > 0 ? targets : [ruleTarget]) {
      for (const file of await readScopedProjectInstructions(target, state.options.workspacePath)) {
        if (!state.loadedRules.has(file.path) && !files.some((seen) => seen.path === file.path)) files.push(file);
      }
    }
    if (files.length > 0) {
      const system = state.messages.find((message) => message.role === "system");
      if (!system) throw new Error("任务缺少系统提示，无法安全加载作用域规则");
      for (const file of files) state.loadedRules.add(file.path);
      const block = formatScopedProjectInstructions(files, ruleTarget);
      if (typeof system.content === "string") system.content = system.content + "\n\n" + block;
      else system.content = system.content.concat([{ type: "text", text: "\n\n" + block }]);
      round.rulesLoaded = true;
      throw new Refusal(
        "已先加载适用于 " + ruleTarget + " 的子目录规则：" + files.map((file) => file.path).join("、") +
          "。本次文件操作尚未执行，请按新规则检查参数后重新调用。",
      );
    }
    if (round.rulesLoaded) {
      throw new Refusal("本轮刚加载了新的子目录规则；为保证模型先看到规则，" + description + " 尚未执行，请在下一轮重新调用。");
    }
  } catch (error) {
    if (error instanceof Refusal) throw error;
    throwIfAborted(state.options.signal);
    round.rulesLoaded = true;
    throw new Refusal("无法安全检查 " + ruleTarget + " 的子目录规则，本次操作未执行：" + errorMessage(error));
  }
}

// Answers the approved generation plan for a generation call (the only approval that
// travels with the call); nothing for the others.
async function approve(state: LoopState, round: RoundState, call: ToolCall, targets: readonly string[]): Promise<unknown> {
  const options = state.options;
  const generation = isGenerationTool(call.name);
  const policyAsks =
    state.policy.evaluate(call).decision === "ask" ||
    targets.some((path) => state.policy.evaluate({ name: "write_file", arguments: { path } }).decision === "ask");
  // In a retry every call that is not read-only asks, whatever was answered before.
  const modeAsks = !isReadOnlyCall(call) && needsApproval(call.name, state.mode) && (!state.approvedAll || state.retry);
  if (!generation && !policyAsks && !modeAsks) return undefined;
  // A paid generation is asked about as its frozen plan, with the plan's cost summary.
  let plan: GenerationPlan | undefined;
  if (generation) {
    try {
      plan = prepareGenerationCall(call);
    } catch (error) {
      throw new Refusal(errorMessage(error));
    }
  }
  const description = plan ? plan.summary : describeTool(call);
  const hooks = await runHooks(state, "permission_request", call, { arguments: call.arguments, reason: description });
  throwIfAborted(options.signal);
  if (hooks.decision === "deny") throw new Refusal("权限 Hook 拒绝执行：" + description, true, true);
  if (hooks.decision === "allow" && !generation) return undefined;
  // A cancelled run does not wait for a dialog nobody will answer.
  const answer = options.onApprovalRequest
    ? await untilAborted(
        Promise.resolve(options.onApprovalRequest({ tool: call, summary: description, highRisk: isHighRiskTool(call.name) })),
        options.signal,
      )
    : "reject";
  throwIfAborted(options.signal);
  if (answer === "approve-all") {
    if (!generation && !state.retry) state.approvedAll = true;
    return plan ? approveGenerationPlan(plan) : undefined;
  }
  if (answer === "approve") return plan ? approveGenerationPlan(plan) : undefined;
  throw new Refusal("用户拒绝执行：" + description, true, true);
}

function policyDenial(state: LoopState, call: ToolCall, targets: readonly string[]): string | undefined {
  const verdict = state.policy.evaluate(call);
  if (verdict.decision === "deny") return verdict.explanation ?? describeTool(call);
  for (const path of targets) {
    const shape = state.policy.evaluate({ name: "write_file", arguments: { path } });
    if (shape.decision === "deny") return shape.explanation ?? path;
  }
  return undefined;
}

async function targetsOf(state: LoopState, call: ToolCall): Promise<string[]> {
  const options = state.options;
  const targets = call.name === "rename_symbol" ? await renameTargets(call, options.workspacePath) : checkpointTargets(call);
  if (options.isSubAgent && !options.readOnlySubAgent) assertSubAgentWriteScope(call, targets, options.subAgentPaths);
  if (options.readOnlySubAgent && !isReadOnlyCall(call)) throw new Error("只读子任务禁止写入或派发写子任务");
  return targets;
}

function clearsCache(call: ToolCall): boolean {
  return !isReadOnlyCall(call) || call.name === "dispatch_subagents" || call.name === "review_changes";
}

async function execute(state: LoopState, call: ToolCall, generationApproval?: unknown): Promise<ToolResult> {
  const options = state.options;
  const services = loopServices();
  if (call.name === "dispatch_subagents") {
    const tasks = argsOf(call).tasks;
    const count = Math.max(1, Array.isArray(tasks) ? tasks.length : 0);
    if (state.dispatchedTasks + count > MAX_DISPATCHED_TASKS) return failed("本轮最多分发12个子任务，禁止无限扩展模型费用");
    state.dispatchedTasks += count;
    if (!services.dispatchSubAgents) return failed("原生运行时尚未接入该命令");
    const outcome = await services.dispatchSubAgents(tasks, options);
    return outcome.toolResult;
  }
  if (call.name === "review_changes") {
    if (typeof options.workspacePath !== "string" || options.workspacePath.trim() === "") {
      return failed("独立审查需要明确的工作区");
    }
    if (!services.runReview) return failed("原生运行时尚未接入该命令");
    const focus = argsOf(call).focus;
    return services.runReview(options.workspacePath, typeof focus === "string" ? focus : undefined, options);
  }
  const plan = options.planProgress;
  const guarded = plan && plan.executeGuarded ? await plan.executeGuarded(call) : undefined;
  if (guarded) return guarded;
  return executeTool(call, {
    workspacePath: options.workspacePath,
    signal: options.signal,
    toolResultCache: state.cache,
    onBatchProgress: options.onBatchProgress,
    generationApproval,
  });
}

// Runs every call of a round; the results are in call order. A call that was not
// reached (the run stopped first) has no result.
export async function handleToolCalls(state: LoopState, calls: readonly ToolCall[]): Promise<RoundState> {
  const round: RoundState = { results: [], userRejected: false, rulesLoaded: false };
  for (let i = 0; i < calls.length; i++) {
    round.results[i] = await handleToolCall(state, round, calls[i]);
  }
  return round;
}

function report(state: LoopState, call: ToolCall, result: ToolResult): void {
  if (state.options.onToolCall) state.options.onToolCall(call, result);
  if (countsAsSuccess(result)) state.successfulToolCalls += 1;
}

async function handleToolCall(state: LoopState, round: RoundState, original: ToolCall): Promise<ToolResult> {
  const options = state.options;
  const signal = options.signal;
  throwIfAborted(signal);
  state.requestedCalls += 1;
  let call: ToolCall = { ...original, arguments: { ...argsOf(original) } };
  const plan = options.planProgress;
  if (call.name === "update_plan_step" && plan) {
    // Plan reports pass no allow-list, policy, approval or hooks: they change nothing.
    const reported = await plan.updateStep(state, call);
    state.toolCallCount += 1;
    report(state, call, reported);
    throwIfAborted(signal);
    return reported;
  }
  let targets: string[] = [];
  let result: ToolResult;
  try {
    const outOfScope = plan && plan.beforeToolCall ? plan.beforeToolCall(call) : undefined;
    if (outOfScope !== undefined) throw new Refusal(outOfScope);
    if (!isToolAllowed(call.name, options.allowedTools)) {
      throw new Refusal(toolNotAllowedMessage(call.name), !!options.readOnlySubAgent);
    }
    try {
      targets = await targetsOf(state, call);
    } catch (error) {
      throwIfAborted(signal);
      throw new Refusal(String(error), true);
    }
    const denial = policyDenial(state, call, targets);
    if (denial !== undefined) throw new Refusal(denial);
    if (
      call.name === "dispatch_subagents" &&
      (state.readOnly || state.retry || (options.subAgentDepth ?? 0) >= 2 || !options.workspacePath)
    ) {
      throw new Refusal("当前阶段不开放子 Agent 分发；需要已进入执行阶段且绑定工作区的主 Agent");
    }
    const mcp = mcpServerRefusal(call, options.allowedMcpServerIds);
    if (mcp !== undefined) throw new Refusal(mcp);
    if (clearsCache(call) && state.cache) state.cache.clear();
    if (state.readOnly && !isReadOnlyCall(call)) {
      throw new Refusal(
        "计划模式调研阶段禁止改动工作区，已跳过：" + describeTool(call) + "。请先完成计划，等用户批准后再执行这一步。",
      );
    }
    if (options.scopedProjectRulesEnabled) await scopedRules(state, round, call, targets);
    const generationApproval = await approve(state, round, call, targets);
    throwIfAborted(signal);
    const before = await runHooks(state, "before_tool", call, { arguments: call.arguments });
    if (before.blockingHook !== undefined) throw new Refusal("Hook 阻止工具执行：" + before.blockingHook);
    if (before.updatedInput && Object.keys(before.updatedInput).length > 0) {
      if (
        isGenerationTool(call.name) ||
        call.name === "batch_replace" ||
        call.name === "rename_symbol" ||
        call.name === "dispatch_subagents"
      ) {
        throw new Refusal("批次/派发参数经Hook修改后必须重新请求，重新预览和授权");
      }
      call = { ...call, arguments: { ...call.arguments, ...before.updatedInput } };
      const replacedDenial = policyDenial(state, call, []);
      if (replacedDenial !== undefined) throw new Refusal(replacedDenial);
      try {
        targets = await targetsOf(state, call);
      } catch (error) {
        throwIfAborted(signal);
        throw new Refusal(String(error), true);
      }
    }
    throwIfAborted(signal);
    if (options.onToolStart) options.onToolStart(call);
    if (!state.readOnly && !options.isSubAgent && options.workspacePath && !state.checkpoint.failed && !isReadOnlyCall(call)) {
      await lazyCheckpoint(state, targets);
    }
    try {
      assertAssetCheckpoint(call, {
        workspacePath: options.workspacePath,
        subAgent: !!options.isSubAgent,
        checkpointFailed: state.checkpoint.failed,
        recordedPaths: state.checkpoint.paths,
      });
    } catch (error) {
      throw new Refusal(String(error));
    }
    if (clearsCache(call) && state.cache) state.cache.clear();
    try {
      result = await execute(state, call, generationApproval);
    } catch (error) {
      throwIfAborted(signal);
      if (call.name !== "dispatch_subagents" && call.name !== "review_changes") throw error;
      result = failed(errorMessage(error));
      const stop = getStopUnconfirmed(error);
      if (stop) {
        result.stopFailure = stop;
        result.stopContext = getStopFailureContext(error);
        result.stopFollowupFailures = getStopFollowupFailures(error);
      }
    }
  } catch (error) {
    if (!(error instanceof Refusal)) throw error;
    if (error.rejected) state.rejectedCalls += 1;
    if (error.userRejected) round.userRejected = true;
    const refused = failed(error.error);
    if (plan) plan.afterToolCall(call, refused, [], true);
    report(state, call, refused);
    return refused;
  }

  const fact = parseGitStopFailure(result.stopFailure);
  if (fact) {
    const followups = (Array.isArray(result.stopFollowupFailures) ? result.stopFollowupFailures : []).filter(
      (item): item is StopFollowupFailure => isPlainObject(item) && typeof item.stage === "string",
    );
    const stop = markStopUnconfirmed(new Error(result.error || "Git 停止未确认"), fact, result.stopContext, followups);
    try {
      if (options.onToolCall) options.onToolCall(call, result);
    } catch (observerError) {
      addStopFollowupFailure(stop, "tool_observer", observerError);
    }
    throw stop;
  }

  const after = await runHooks(state, "after_tool", call, { success: result.success, error: result.error });
  if (after.blockingHook !== undefined) {
    result = failed(
      "Hook 报告工具执行失败：" + after.blockingHook + (result.error ? "；" + result.error : ""),
      result.result !== undefined ? { result: result.result } : {},
    );
  }
  if ((after.ran || clearsCache(call)) && state.cache) state.cache.clear();

  if (call.name === "exec_command" && workspaceChangesCount(result)) {
    state.mutated = true;
    if (state.verification) state.verification.invalidate(undefined);
  }
  if (call.name === "dispatch_subagents" && !result.success) {
    const tasks = payloadOf(result) && Array.isArray(payloadOf(result)!.tasks) ? (payloadOf(result)!.tasks as unknown[]) : [];
    if (tasks.length === 0 || tasks.every((task) => isPlainObject(task) && task.status === "completed")) {
      state.delegationIncomplete = true;
    }
  }
  state.toolCallCount += 1;
  if (state.verification && isVerificationCommand(call)) state.verification.observe(call, result);
  const changedFiles = callChangedFiles(call, result);
  if (changedFiles) {
    state.mutated = true;
    // A command invalidates checks only by the changes it reports (above); otherwise a
    // passing project check would undo itself.
    if (call.name !== "exec_command") invalidateFor(state, call, targets);
  }
  if (plan) {
    const changed = call.name === "exec_command" ? workspaceChangesCount(result) : changedFiles;
    plan.afterToolCall(call, result, changed ? (WORKSPACE_FILE_MUTATION_TOOLS.has(call.name) ? targets : undefined) : []);
  }
  report(state, call, result);
  throwIfAborted(signal);
  return result;
}
