// The conversation model and the records of one agent run. `ChatMessage`, `ToolCall` and
// `ChatResult` belong to the provider layer; the loop keeps structurally identical copies
// of the least it uses, so the provider layer's own types can be passed unchanged.
import type { ToolCall, ToolResult } from "../tools/types";
import type { VerificationRecord } from "./taskOutcome";

export type { ToolCall, ToolResult };

export type ChatContentPart =
  | { type: "text"; text: string }
  | { type: "image_url"; image_url: { url: string } }
  | { type: "input_audio"; input_audio: { data: string; format: "mp3" | "wav" } };

export interface ToolExchange {
  call: ToolCall;
  content: string;
  isError: boolean;
}

export interface ChatMessage {
  role: "system" | "user" | "assistant";
  content: string | ChatContentPart[];
  toolExchange?: ToolExchange[];
}

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
}

export interface FailoverAttempt {
  providerId: string;
  model: string;
  outcome: string;
  [key: string]: unknown;
}

export interface FailoverEvent {
  from: { providerId: string; model: string };
  to: { providerId: string; model: string };
  reason: string;
  attempt: number;
  intent?: string;
}

export interface RequestCompletedEvent {
  providerId: string;
  model: string;
  probe: boolean;
  outcome: "success" | "failure" | "cancelled";
  durationMs: number;
  usage?: TokenUsage & { estimated?: boolean };
}

// What one model request gives the engine.
export interface ChatResult {
  text: string;
  thinking: string;
  providerId: string;
  model: string;
  usage: TokenUsage;
  switched: boolean;
  toolCalls: ToolCall[];
  attempts: FailoverAttempt[];
}

export interface TaskUsageBudgetLike {
  beforeRequest(signal?: AbortSignal): Promise<void>;
  observe(event: RequestCompletedEvent): void;
}

export interface ChatRequestOptions {
  probe?: boolean;
  singleProvider?: boolean;
  maxAttempts?: number;
  maxOutputTokens?: number;
  requireDeclaredCapabilities?: boolean;
  economyUpgrade?: { from: { providerId: string; model: string }; to: { providerId: string; model: string } };
  localeEnhancement?: unknown;
  taskUsageBudget?: TaskUsageBudgetLike;
  onFailover?: (event: FailoverEvent) => void;
  onRequest?: () => void;
  onRequestCompleted?: (event: RequestCompletedEvent) => void;
}

export type ChatToolDefinition = { name: string; description: string; inputSchema: unknown };

// The chat layer's entry: one answer of a model, with failover between targets.
export type StreamChatDetailed = (
  providerId: string,
  model: string,
  messages: ChatMessage[],
  onDelta: ((text: string) => void) | undefined,
  signal: AbortSignal | undefined,
  tools: ChatToolDefinition[],
  apiKey: string | undefined,
  onThinking: ((thinking: string) => void) | undefined,
  reasoningLevel: string | undefined,
  requestOptions: ChatRequestOptions,
) => Promise<ChatResult>;

export interface RunUsage {
  inputTokens: number;
  outputTokens: number;
  estimated: boolean;
}

export interface RouteUsage {
  providerId: string;
  model: string;
  phase: string;
  inputTokens: number;
  outputTokens: number;
}

export type ExecutionMode = "plan" | "autoedit" | "fullauto";

export interface ApprovalRequest {
  tool: ToolCall;
  summary: string;
  highRisk: boolean;
}

export type ApprovalDecision = "approve" | "approve-all" | "reject" | string;

export interface ModelRequestEvent {
  tools: string[];
  providerId: string;
  model: string;
}

export interface ModelRouteEvent {
  providerId: string;
  model: string;
  phase: "architect" | "executor";
  status: "started" | "completed" | "failed";
  tier?: "cheap" | "selected";
  reason?: string;
  error?: string;
}

export interface ContextCompactionEvent {
  droppedMessages: number;
  beforeTokens: number;
  afterTokens: number;
  status: "measuring" | "started" | "completed" | "fallback";
}

// A permission policy as the loop consults it: each call shape gives "allow", "ask" or
// "deny" with an explanation for a refusal.
export interface PermissionPolicyLike {
  evaluate(call: ToolCall): { decision: "allow" | "ask" | "deny"; explanation?: string };
}

export interface AgentRunCallbacks {
  onStream?: (text: string) => void;
  onThinking?: (thinking: string) => void;
  onModelRequest?: (event: ModelRequestEvent) => void;
  onModelRoute?: (event: ModelRouteEvent) => void;
  onFailover?: (event: FailoverEvent) => void;
  onContextCompacted?: (event: ContextCompactionEvent) => void;
  onToolStart?: (call: ToolCall) => void;
  onToolCall?: (call: ToolCall, result: ToolResult) => void;
  onHook?: (result: unknown) => void;
  onApprovalRequest?: (request: ApprovalRequest) => ApprovalDecision | Promise<ApprovalDecision>;
  onPlanReady?: (draft: unknown) => unknown;
  onPlanUpdate?: (plan: unknown) => void;
  onPlanStep?: (index: number, status: string, evidence: unknown) => void;
  onCheckpoint?: (record: unknown) => void;
  onSubAgentUpdate?: (batchId: string, task: unknown) => void;
  onBatchProgress?: (progress: unknown) => void;
  onContinuationState?: (state: unknown) => void;
  onTaskBudgetExceeded?: (snapshot: { spent: number; limit: number; unpriced: number }) => Promise<boolean>;
}

export interface AgentRunOptions extends AgentRunCallbacks {
  sessionId?: string;
  runId?: string;
  workspacePath?: string;
  history?: ChatMessage[];
  userContent?: string | ChatContentPart[];
  sessionMemory?: unknown;
  workingState?: ChatMessage;
  continuationState?: unknown;
  projectInstructions?: string;
  systemPrompt?: string;
  providerId?: string;
  model?: string;
  apiKey?: string;
  useSelectedModel?: boolean;
  reasoningLevel?: string;
  localeEnhancement?: unknown;
  mode?: ExecutionMode;
  approvalPolicy?: ExecutionMode;
  maxIterations?: number;
  maxContextTokens?: number;
  allowedTools?: string[];
  allowedMcpServerIds?: string[];
  permissionPolicy?: PermissionPolicyLike;
  autoVerifyAfterEdits?: boolean;
  scopedProjectRulesEnabled?: boolean;
  usagePurpose?: string;
  taskUsageBudget?: TaskUsageBudgetLike;
  isSubAgent?: boolean;
  readOnlySubAgent?: boolean;
  isolatedSubAgent?: boolean;
  subAgentDepth?: number;
  subAgentBudget?: SubAgentBudget;
  subAgentPaths?: string[];
  subAgentAttempts?: number;
  workspaceLease?: unknown;
  audioAttachments?: unknown[];
  retryPlan?: unknown;
  signal?: AbortSignal;
  consumeSteeringMessages?: () => (string | ChatContentPart[])[] | Promise<(string | ChatContentPart[])[]>;
}

export interface SubAgentBudget {
  active: number;
  writers: number;
  requests: number;
  maximumRequests: number;
}

export interface LoopFlags {
  stalled?: boolean;
  planIncomplete?: boolean;
  budgetExhausted?: boolean;
  summaryFailure?: string;
  editIncomplete?: boolean;
  commandIncomplete?: boolean;
}

export interface ToolLoopResult extends LoopFlags {
  text: string;
  providerId: string;
  model: string;
  switched: boolean;
  contextTokens: number;
  toolCalls: number;
  successfulToolCalls: number;
  rejectedCalls: number;
  mutated: boolean;
  verification?: VerificationRecord;
  toolCacheStats?: unknown;
}

// The loop's result plus what the run adds: thinking, usage and the plan-mode flags.
export interface AgentRunResult extends ToolLoopResult {
  thinking: string;
  usage: RunUsage;
  usageByRoute: RouteUsage[];
  plan?: unknown;
  planApproved?: boolean;
  planRejected?: boolean;
  planningFailed?: boolean;
  continuationState?: unknown;
}
