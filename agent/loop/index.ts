// What callers of the engine use of the run pipeline: the entry, the loop, the prompts,
// the outcome judgements and the seam through which other engine modules register.
export type * from "./types";
export {
  DEFAULT_CONTEXT_TOKENS,
  DEFAULT_MAX_ITERATIONS,
  executionMode,
  executionSystemPrompt,
  newSubAgentBudget,
  normalizeContextTokens,
  normalizeMaxIterations,
  runAgent,
  runAgentCore,
  runAdmittedAgent,
  runAgentWithHooks,
} from "./runAgent";
export { addRouteUsage, offeredTools, runToolLoop } from "./toolLoop";
export type { LoopState, ToolLoopOptions } from "./toolLoop";
export { assertSubAgentWriteScope, handleToolCalls, needsApproval, renameTargets } from "./toolCalls";
export {
  REASONING_GUIDANCE,
  appendProjectInstructions,
  consumeSteering,
  formatSteeringContent,
  formatSteeringMessages,
  getDefaultSystemPrompt,
  getPlanSystemPrompt,
  stripToolBlocks,
  visibleResponse,
  withReasoningLevel,
} from "./prompts";
export {
  addStopFollowupFailure,
  cloneVerification,
  executionFailureExitCode,
  executionFailureKind,
  formatVerificationMeta,
  getStopFailureContext,
  getStopFollowupFailures,
  getStopUnconfirmed,
  markExecutionFailure,
  markStopUnconfirmed,
  parseGitStopFailure,
  projectTaskCompletion,
  stopFollowupFailure,
  taskOutcome,
} from "./taskOutcome";
export type { ExecutionFailureKind, GitStopFailure, StopFollowupFailure, TaskOutcome, VerificationRecord } from "./taskOutcome";
export { loopServices, resetLoopServices, setLoopServices } from "./services";
export type { HookBatch, HookRunner, LoopServices } from "./services";
export { estimateMessageTokens, estimateMessagesTokens } from "./tokenEstimate";
export { completionGate, EMPTY_ANSWER_PLACEHOLDER } from "./completionGates";
export {
  createCommandFailureGuard,
  createEditFailureGuard,
  createProgressGuard,
  createProgressTrackers,
  sanitizeCommandFailureSnapshot,
} from "./progressGuard";
export { createPlanProgress, interruptPlan, parsePlan, planningHandoff, runPlanMode } from "./planMode";
export type { PlanDraft, PlanRecord, PlanStep } from "./planMode";
export { admitRetry, inspectFailedTaskRetry, runRetryMode } from "./stepRetry";
export { createContinuationTracker, isContinuationRequest, selectContinuation } from "./continuation";
export type { ContinuationState } from "./continuation";
export { DEFAULT_TASK_ROUTE, selectEconomyUpgrade, selectReadOnlyModel, taskModel } from "./taskRouting";
