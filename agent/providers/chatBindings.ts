// What the failover layer needs from the rest of the provider layer and the engine: the
// conversation model, the three protocol request functions, the provider settings
// (overrides, routing, model queues, protocol, prices, balance), and the tool-call
// contract. The failover modules reach all of them only through this one object, so a
// test (or a page with its own settings source) can put its own in with
// `installChatBindings` or by building an environment around another object.

import { assertNativeToolCalls } from "../tools/commandPolicy";
import type { ChatMessage } from "./chat";
import { streamAnthropic, streamOpenAICompat, streamResponses, validateChatAudio } from "./chat";
import type { ModelPricing, ModelRoutingConfig, ProviderOverride } from "./providerConfig";
import {
  getConfiguredModels,
  getEffectiveProtocol,
  getModelRoutingConfig,
  getPricing,
  getProviderModelQueue,
  getProviderOverride,
  markProviderBalanceExhausted,
  saveProviderOverride,
} from "./providerConfig";
import { providerById, type ProviderProtocol } from "./providers";

export type { ChatContentPart, ChatMessage, ChatRole, ChatToolDefinition, ToolExchange } from "./chat";
export type { StreamedReply, TokenUsage, ToolCall } from "./chatStream";
export type { ModelPricing, ModelRoutingConfig, ProviderOverride } from "./providerConfig";
export type { ProviderProtocol } from "./providers";

// The protocol request functions: the chat-completions one alone takes a reasoning level.
export type StreamOpenAICompat = typeof streamOpenAICompat;
export type StreamMessages = typeof streamAnthropic;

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

// The modules are called through wrappers, so that the object can be built while the
// modules it names are still being evaluated.
const installed: ChatBindings = {
  streamOpenAICompat: (...args) => streamOpenAICompat(...args),
  streamAnthropic: (...args) => streamAnthropic(...args),
  streamResponses: (...args) => streamResponses(...args),
  validateChatAudio: (messages) => validateChatAudio(messages),
  getProviderOverride: (providerId) => getProviderOverride(providerId),
  saveProviderOverride: (providerId, patch) => saveProviderOverride(providerId, patch),
  getModelRoutingConfig: () => getModelRoutingConfig(),
  getConfiguredModels: (providerId) => getConfiguredModels(providerById(providerId)),
  getProviderModelQueue: (providerId, routing) => getProviderModelQueue(providerId, routing),
  getEffectiveProtocol: (providerId) => getEffectiveProtocol(providerId),
  getPricing: (providerId, model) => getPricing(providerId, model),
  markProviderBalanceExhausted: (providerId) => markProviderBalanceExhausted(providerId),
  assertNativeToolCalls: (text, calls, offered) => assertNativeToolCalls(text, calls, offered),
};

export function installChatBindings(bindings: Partial<ChatBindings>): void {
  Object.assign(installed, bindings);
}

// The live bindings of this page or run; the object stays the same, its members may be
// replaced by `installChatBindings`.
export const chatBindings: ChatBindings = installed;
