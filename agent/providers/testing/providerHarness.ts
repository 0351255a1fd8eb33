// Simulated windows for the failover layer's tests: each window has its own store client
// (mirror, queue) over one shared fake native store, and all share one fake clock and one
// set of provider settings, as windows of one installation do.

import { createPersistentKv, type PersistentKv } from "../../storage/persistentKv";
import { FakeNative, FakeStorage } from "../../storage/testing/fakeNative";
import type {
  ChatBindings,
  ChatMessage,
  ChatToolDefinition,
  ModelPricing,
  ModelRoutingConfig,
  ProviderOverride,
  ProviderProtocol,
  StreamedReply,
} from "../chatBindings";
import { endpointKey } from "../providerHealth";
import type { ProviderEnv } from "../providerEnv";
import { createChatExecutor, createChatParts, type ChatExecutor, type ChatExecutorParts } from "../chatFailover";
import { FakeClock } from "./fakeClock";

export interface SentRequest {
  providerId: string;
  model: string;
  protocol: ProviderProtocol;
  messages: readonly ChatMessage[];
  apiKey: string;
  tools: readonly ChatToolDefinition[];
  maxOutputTokens?: number;
  reasoningLevel?: string;
}

export interface ReplyContext {
  request: SentRequest;
  signal?: AbortSignal;
  onDelta?: (text: string) => void;
  onThinking?: (text: string) => void;
}

export type Responder = (context: ReplyContext) => Promise<StreamedReply> | StreamedReply;

export function reply(text: string, usage: Partial<StreamedReply["usage"]> = { inputTokens: 10, outputTokens: 5 }): StreamedReply {
  return { text, thinking: "", usage: { inputTokens: 0, outputTokens: 0, ...usage }, toolCalls: [] };
}

export function apiFailure(status: number, detail = "", extra: Record<string, unknown> = {}): Error {
  const error = new Error("API_" + status + (detail ? ": " + detail : ""));
  Object.assign(error, extra);
  return error;
}

export function routingOf(failoverEnabled: boolean, providerOrder: string[], advanced?: Record<string, unknown>): ModelRoutingConfig {
  const routing: ModelRoutingConfig = {
    failoverEnabled,
    providerOrder,
    modelOrder: {},
    strategy: "standard",
    readOnlyEconomyEnabled: false,
    readOnlyEconomyUpgradeEnabled: false,
    updatedAt: "2026-06-15T04:00:00.000Z",
  };
  if (advanced) routing.advanced = advanced;
  return routing;
}

// The provider settings of the installation, kept in memory.
export class FakeSettings {
  overrides: Record<string, ProviderOverride> = {};
  routing: ModelRoutingConfig = routingOf(false, []);
  models: Record<string, string[]> = {};
  protocols: Record<string, ProviderProtocol> = {};
  prices: Record<string, ModelPricing> = {};
  keys: Record<string, string> = {};
  sent: SentRequest[] = [];
  // Answers by "provider::model", or by provider id; the first matching responder wins.
  responders = new Map<string, Responder[]>();
  fallback: Responder = () => reply("ok");
  toolContract: (text: string, calls: number, offered: number) => void = () => undefined;

  respond(target: string, ...responders: Responder[]): void {
    this.responders.set(target, (this.responders.get(target) ?? []).concat(responders));
  }

  private answer(context: ReplyContext): Promise<StreamedReply> {
    const { providerId, model } = context.request;
    for (const key of [endpointKey(providerId, model), providerId]) {
      const queue = this.responders.get(key);
      if (queue && queue.length > 0) return Promise.resolve().then(() => (queue.shift() as Responder)(context));
    }
    return Promise.resolve().then(() => this.fallback(context));
  }

  bindings(): ChatBindings {
    const send =
      (protocol: ProviderProtocol) =>
      (
        providerId: string,
        model: string,
        messages: readonly ChatMessage[],
        apiKey: string,
        onDelta?: (text: string) => void,
        signal?: AbortSignal,
        tools: readonly ChatToolDefinition[] = [],
        onThinking?: (text: string) => void,
        ...rest: unknown[]
      ) => {
        const request: SentRequest = { providerId, model, protocol, messages, apiKey, tools };
        const maxOutputTokens = (protocol === "openai" ? rest[1] : rest[0]) as number | undefined;
        if (maxOutputTokens !== undefined) request.maxOutputTokens = maxOutputTokens;
        if (protocol === "openai" && rest[0] !== undefined) request.reasoningLevel = rest[0] as string;
        this.sent.push(request);
        return this.answer({ request, signal, onDelta, onThinking });
      };
    return {
      streamOpenAICompat: send("openai"),
      streamAnthropic: send("anthropic"),
      streamResponses: send("responses"),
      validateChatAudio: () => undefined,
      getProviderOverride: (id) => ({ ...(this.overrides[id] ?? {}) }),
      saveProviderOverride: (id, patch) => {
        const merged: Record<string, unknown> = { ...(this.overrides[id] ?? {}), ...patch };
        for (const key of Object.keys(merged)) if (merged[key] === undefined) delete merged[key];
        this.overrides[id] = merged as ProviderOverride;
      },
      getModelRoutingConfig: () => ({ ...this.routing, providerOrder: this.routing.providerOrder.slice() }),
      getConfiguredModels: (id) => (this.models[id] ?? []).slice(),
      getProviderModelQueue: (id) => (this.models[id] ?? []).slice(),
      getEffectiveProtocol: (id) => this.protocols[id] ?? "openai",
      getPricing: (id, model) => this.prices[endpointKey(id, model)] ?? null,
      markProviderBalanceExhausted: (id) => {
        this.overrides[id] = { ...(this.overrides[id] ?? {}), balance: 0 };
      },
      assertNativeToolCalls: (text, calls, offered) => this.toolContract(text, calls, offered),
    };
  }
}

export interface TestWindow {
  kv: PersistentKv;
  env: ProviderEnv;
  parts: ChatExecutorParts;
  chat: ChatExecutor;
  warnings: string[];
}

export class Installation {
  readonly native = new FakeNative();
  readonly clock = new FakeClock();
  readonly settings = new FakeSettings();
  private uuid = 0;

  // Sets the stored text of a key behind every window's back.
  store(key: string, value: string | undefined): void {
    if (value === undefined) this.native.kv.delete(key);
    else this.native.kv.set(key, value);
  }

  // A window reading the given settings and protocol functions, by default the fake ones.
  async window(bindings: ChatBindings = this.settings.bindings()): Promise<TestWindow> {
    const warnings: string[] = [];
    const kv = createPersistentKv({
      storage: () => storage,
      installBridge: false,
      isNative: () => true,
      invoke: (command, args) => this.native.backend(command, args),
      warn: (m) => warnings.push(m),
      dispatch: () => undefined,
    });
    const storage = new FakeStorage();
    await kv.hydratePersistentKv();
    const env: ProviderEnv = {
      kv,
      clock: this.clock,
      bindings,
      getApiKey: async (id) => this.settings.keys[id] ?? "",
      getLocaleEnhancementConfig: () => ({ profile: "off" }),
      projectLocaleMessages: (_p, _m, messages) => messages.slice(),
      warn: (m) => warnings.push(m),
      random: () => 0.5,
      randomUUID: () => "owner-" + ++this.uuid,
    };
    const parts = createChatParts(env);
    return { kv, env, parts, chat: createChatExecutor(env, parts), warnings };
  }
}
