// The engine modules of other subsystems that the run pipeline calls: the chat layer
// (one model answer with failover), the usage ledger and task budget, hooks, the
// permission policy, sub-agent dispatch and the review agent, plan and retry modes, the
// verification tracker and the tool-result cache. Each module registers itself through
// `setLoopServices`; until it has, the pipeline passes through: no hooks run, every call
// is allowed by the empty policy, nothing is cached, and usage stays in the run's own
// totals. Tests replace the chat layer with a scripted model the same way.
import type {
  AgentRunOptions,
  AgentRunResult,
  ChatContentPart,
  ChatMessage,
  PermissionPolicyLike,
  RequestCompletedEvent,
  StreamChatDetailed,
  TaskUsageBudgetLike,
  ToolCall,
  ToolResult,
} from "./types";
import { streamChatDetailed as providerStreamChatDetailed } from "../providers/chatFailover";
import { getModelRoutingConfig } from "../providers/providerConfig";
import type { VerificationRecord } from "./taskOutcome";
import type { WorkspaceLease } from "../workspace/workspaceAdmission";
import type { LoopState } from "./toolLoop";
import { completionGate } from "./completionGates";
import { createProgressTrackers } from "./progressGuard";
import { interruptPlan, runPlanMode } from "./planMode";
import { createContinuationTracker } from "./continuation";
import { admitRetry, runRetryMode } from "./stepRetry";
import { createVerificationState } from "../verification/verificationState";

// The outcome of one batch of hooks of one event.
export interface HookBatch {
  // True when at least one hook ran (the tool-result cache is then cleared).
  ran: boolean;
  results: unknown[];
  // Name of the first hook whose failure blocks.
  blockingHook?: string;
  // The merged decision of "permission_request" hooks.
  decision?: "allow" | "deny";
  additionalContext?: string;
  // Replacement arguments of "before_tool" hooks.
  updatedInput?: Record<string, unknown>;
}

export type HookRunner = (event: string, context: Record<string, unknown>) => Promise<HookBatch>;

// The tool-result cache as the loop uses it.
export interface LoopToolResultCache {
  matchesWorkspace(workspacePath: string | undefined): boolean;
  clear(): void;
  execute(call: ToolCall, signal: AbortSignal | undefined, executor: () => Promise<ToolResult>): Promise<ToolResult>;
  stats?(): unknown;
}

// The verification tracker as the loop uses it.
export interface VerificationTracker {
  snapshot(repairRounds?: number): VerificationRecord | undefined;
  invalidate(paths?: string[]): void;
  observe(call: ToolCall, result: ToolResult, repairRounds?: number): void;
}

export interface LoopServices {
  streamChatDetailed: StreamChatDetailed;
  recordUsage?: (event: RequestCompletedEvent, purpose: string, sessionId?: string) => void;
  createTaskUsageBudget?: (
    onExceeded?: AgentRunOptions["onTaskBudgetExceeded"],
  ) => TaskUsageBudgetLike;
  runHooks?: HookRunner;
  loadPermissionPolicy?: (workspacePath: string | undefined) => Promise<PermissionPolicyLike>;
  dispatchSubAgents?: (tasks: unknown, parent: AgentRunOptions) => Promise<{ toolResult: ToolResult; tasks: unknown[] }>;
  runReview?: (workspacePath: string, focus: string | undefined, parent: AgentRunOptions) => Promise<ToolResult>;
  runPlanMode?: (message: string, options: AgentRunOptions) => Promise<AgentRunResult>;
  // The plan record interrupted by a failed run (its current attempt ended with the note).
  interruptPlan?: (plan: unknown, note: string) => unknown;
  // The retry of failed plan steps: its admission (which takes the workspace lease and
  // hands it to the run) and the retry mode itself.
  admitRetry?: (options: AgentRunOptions, run: (lease: WorkspaceLease) => Promise<AgentRunResult>) => Promise<AgentRunResult>;
  runRetryMode?: (message: string, options: AgentRunOptions) => Promise<AgentRunResult>;
  createVerificationState?: (workspacePath: string | undefined) => VerificationTracker;
  createToolResultCache?: (workspacePath: string | undefined) => LoopToolResultCache;
  // The session-memory message of a run's session memory.
  sessionMemoryMessage?: (memory: unknown) => ChatMessage | undefined;
  // The audio step: the user content rebuilt for the models that will see it.
  prepareAudioContent?: (
    content: string | ChatContentPart[],
    attachments: unknown[],
    options: AgentRunOptions,
  ) => Promise<string | ChatContentPart[]>;
  // The diagnostics note of the files a round edited (empty when there is nothing to say).
  editDiagnostics?: (paths: string[], workspacePath: string | undefined, signal?: AbortSignal) => Promise<string>;
  // The continuation tracker of a main run with a session.
  createContinuationTracker?: (seed: unknown, options: AgentRunOptions) => ContinuationTracker;
  // The routing settings (strategy and the architect, executor and cheap routes).
  getModelRoutingConfig?: () => RoutingSettings;
  // The context window of one request; without it the whole conversation is sent.
  prepareContext?: (request: ContextRequest) => Promise<ContextWindow>;
  // The completion gates of an answer without tool calls.
  completionGate?: (gate: CompletionGateInput) => Promise<CompletionGateDecision | undefined>;
  // The edit- and command-failure trackers and the repeated-failure guard of one loop.
  createProgressTrackers?: () => ProgressTrackers;
}

export interface ContinuationTracker {
  observeToolCall(call: ToolCall, result: ToolResult, facts: { verification: boolean; changedFiles: boolean }): void;
  observeSubAgent(batchId: string, task: unknown): void;
  observePlan(plan: unknown): void;
  snapshot(): unknown;
  // The result with the tracker's notes, and the state to carry into the next turn.
  finish(result: AgentRunResult): { result: AgentRunResult; state?: unknown };
}

export interface ModelRoute {
  providerId: string;
  model: string;
}

export interface RoutingSettings {
  strategy?: "standard" | "architect-executor";
  architect?: ModelRoute;
  executor?: ModelRoute;
  cheapModel?: ModelRoute;
  readOnlyEconomyEnabled?: boolean;
  readOnlyEconomyUpgradeEnabled?: boolean;
}

export interface ContextRequest {
  messages: ChatMessage[];
  maxContextTokens: number;
  pinned: ChatMessage[];
  // The final summary request: no hooks and no model summary of dropped history.
  summary: boolean;
  signal?: AbortSignal;
  // Called once history has been dropped, before any summary of it is made.
  onDropped?: (window: { droppedMessages: number; beforeTokens: number; afterTokens: number }) => Promise<void>;
  onStatus?: (status: "started" | "completed" | "fallback") => void;
}

export interface ContextWindow {
  messages: ChatMessage[];
  droppedMessages: number;
  beforeTokens: number;
  afterTokens: number;
  // False when history was dropped and no summary of it could be made.
  summarised?: boolean;
}

export interface CompletionGateInput {
  answer: string;
  // The loop's own state and failure trackers, which the gates read and update.
  state?: LoopState;
  trackers?: ProgressTrackers;
  iteration: number;
  maxIterations: number;
  readOnly: boolean;
  mutated: boolean;
  toolCallCount: number;
}

// A gate that fires: the loop appends the answer as an assistant message, then these
// messages, and asks the model again.
export interface CompletionGateDecision {
  append: ChatMessage[];
  pin?: boolean;
  finalResponse?: string;
  giveBackRound?: boolean;
  // The loop ends at once with this text as the final response (nothing is appended).
  accept?: string;
}

export interface ProgressTrackers {
  observeEdit(call: ToolCall, result: ToolResult): void;
  observeCommand(call: ToolCall, result: ToolResult): void;
  editIncomplete(): boolean;
  commandIncomplete(): boolean;
  // The guard's judgement of one round's calls and results.
  judge(calls: readonly ToolCall[], results: readonly ToolResult[]): "continue" | "replan" | "stop";
}

export const MODEL_LAYER_MISSING = "模型调用层尚未接入当前运行时";

// The chat layer's entry: model requests with failover between providers and models. The
// loop declares the least it uses of the chat layer's records (ids that may be missing on
// calls the engine makes up, schemas it passes through unread); the chat layer accepts
// and returns the same shapes, so its function serves here as it is.
const defaults: LoopServices = {
  streamChatDetailed: providerStreamChatDetailed as unknown as StreamChatDetailed,
  completionGate,
  createProgressTrackers,
  runPlanMode,
  interruptPlan,
  createContinuationTracker,
  admitRetry,
  runRetryMode,
  getModelRoutingConfig,
  createVerificationState: (workspacePath) => createVerificationState(workspacePath),
};
let services: LoopServices = { ...defaults };

export function setLoopServices(next: Partial<LoopServices>): void {
  services = { ...services, ...next };
}

export function resetLoopServices(): void {
  services = { ...defaults };
}

export function loopServices(): LoopServices {
  return services;
}
