// What the failover layer needs from the rest of the provider layer and the engine: the
// conversation model, the three protocol request functions, the provider settings
// (overrides, routing, model queues, protocol, prices, balance), and the tool-call
// contract. The failover modules reach all of them only through this file, so the owning
// modules are plugged in here in one place (`installChatBindings`); until they are, a
// call that needs one fails with `BINDING_MISSING` instead of guessing.

export type ChatRole = "system" | "user" | "assistant";

export type ChatContentPart =
  | { type: "text"; text: string }
  | { type: "image_url"; image_url: { url: string } }
  | { type: "input_audio"; input_audio: { data: string; format: "mp3" | "wav" } };

export interface ToolCall {
  id: string;
  name: string;
  arguments: Record<string, unknown>;
}

export interface ToolExchange {
  call: ToolCall;
  content: string;
  isError?: boolean;
}

export interface ChatMessage {
  role: ChatRole;
  content: string | ChatContentPart[];
  toolExchange?: ToolExchange[];
}

export interface ChatToolDefinition {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
}

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
}

export interface StreamedReply {
  text: string;
  thinking: string;
  usage: Partial<TokenUsage>;
  toolCalls: ToolCall[];
}

export type ProviderProtocol = "openai" | "anthropic" | "responses";

export interface ModelPricing {
  inputPerMillion: number;
  outputPerMillion: number;
}

// The members of a stored provider override that this layer reads.
export interface ProviderOverride {
  enabled?: boolean;
  balance?: number;
  quotaResetAt?: string;
  failureCount?: number;
  catalogCapabilities?: Record<string, unknown>;
  modelCapabilities?: Record<string, unknown>;
  [member: string]: unknown;
}

export interface ModelRoutingConfig {
  failoverEnabled: boolean;
  providerOrder: string[];
  advanced?: Record<string, unknown>;
  [member: string]: unknown;
}

type TextObserver = (text: string) => void;

export type StreamOpenAICompat = (
  providerId: string,
  model: string,
  messages: readonly ChatMessage[],
  apiKey: string,
  onDelta?: TextObserver,
  signal?: AbortSignal,
  tools?: readonly ChatToolDefinition[],
  onThinking?: TextObserver,
  reasoningLevel?: string,
  maxOutputTokens?: number,
) => Promise<StreamedReply>;

export type StreamMessages = (
  providerId: string,
  model: string,
  messages: readonly ChatMessage[],
  apiKey: string,
  onDelta?: TextObserver,
  signal?: AbortSignal,
  tools?: readonly ChatToolDefinition[],
  onThinking?: TextObserver,
  maxOutputTokens?: number,
) => Promise<StreamedReply>;

export interface ChatBindings {
  // The protocol request functions: each sends exactly one request.
  streamOpenAICompat: StreamOpenAICompat;
  streamAnthropic: StreamMessages;
  streamResponses: StreamMessages;
  validateChatAudio(messages: readonly ChatMessage[]): void;
  // Provider settings.
  getProviderOverride(providerId: string): ProviderOverride;
  saveProviderOverride(providerId: string, patch: Record<string, unknown>): void;
  getModelRoutingConfig(): ModelRoutingConfig;
  getConfiguredModels(providerId: string): string[];
  getProviderModelQueue(providerId: string, routing?: ModelRoutingConfig): string[];
  getEffectiveProtocol(providerId: string): ProviderProtocol;
  getPricing(providerId: string, model: string): ModelPricing | null;
  markProviderBalanceExhausted(providerId: string): void;
  // The tool-call contract applied to a finished reply.
  assertNativeToolCalls(text: string, nativeCallCount: number, offeredToolCount: number): void;
}

export const BINDING_MISSING = "BINDING_MISSING: 供应商模块尚未接入";

function missing(): never {
  throw new Error(BINDING_MISSING);
}

const installed: ChatBindings = {
  streamOpenAICompat: missing,
  streamAnthropic: missing,
  streamResponses: missing,
  validateChatAudio: missing,
  getProviderOverride: missing,
  saveProviderOverride: missing,
  getModelRoutingConfig: missing,
  getConfiguredModels: missing,
  getProviderModelQueue: missing,
  getEffectiveProtocol: missing,
  getPricing: missing,
  markProviderBalanceExhausted: missing,
  assertNativeToolCalls: missing,
};

export function installChatBindings(bindings: Partial<ChatBindings>): void {
  Object.assign(installed, bindings);
}

// The live bindings of this page or run; the object stays the same, its members are
// replaced by `installChatBindings`.
export const chatBindings: ChatBindings = installed;
