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
  ChatMessage,
  PermissionPolicyLike,
  RequestCompletedEvent,
  StreamChatDetailed,
  TaskUsageBudgetLike,
  ToolCall,
  ToolResult,
} from "./types";
import type { VerificationRecord } from "./taskOutcome";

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
  runRetryMode?: (message: string, options: AgentRunOptions) => Promise<AgentRunResult>;
  createVerificationState?: (workspacePath: string | undefined) => VerificationTracker;
  createToolResultCache?: (workspacePath: string | undefined) => LoopToolResultCache;
  // Rewrites the dropped part of the conversation; without it the full list is sent.
  prepareContext?: (messages: ChatMessage[], maxContextTokens: number, pinned: ChatMessage[]) => ChatMessage[];
}

export const MODEL_LAYER_MISSING = "模型调用层尚未接入当前运行时";

// The chat layer's entry. The provider layer replaces it with its own
// `streamChatDetailed` when it registers.
const unconnectedChat: StreamChatDetailed = async () => {
  throw new Error(MODEL_LAYER_MISSING);
};

const defaults: LoopServices = { streamChatDetailed: unconnectedChat };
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
