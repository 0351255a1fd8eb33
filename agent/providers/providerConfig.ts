// Provider settings: the user's per-provider overrides (key "quelvarin.provider-config.v1")
// and the routing settings (key "quelvarin.model-routing.v1"), and what derives from them:
// the effective protocol, the request URL, extra headers, model lists and costs. Records
// are read fresh on every use, so a change saved in another window applies to the next
// request; nothing here throws on damaged stored data.
import {
  CUSTOM_GATEWAY_PREFIX,
  CUSTOM_MODEL_PLACEHOLDER,
  QWEN_WORKSPACE_KEY_PREFIX,
  providerById,
  type ProviderInfo,
  type ProviderProtocol,
} from "./providers";
import { isPlainObject, readStoredJson, updateStoredJson } from "./settingsStore";
import { getBailianPlanBaseUrl } from "../storage/keyring";

export const PROVIDER_CONFIG_KEY = "quelvarin.provider-config.v1";
export const MODEL_ROUTING_KEY = "quelvarin.model-routing.v1";

export interface ModelPricing {
  inputPerMillion: number;
  outputPerMillion: number;
}

export interface ProviderOverride {
  baseUrl?: string;
  protocol?: ProviderProtocol;
  protocolBaseUrls?: Record<string, string>;
  parentProviderId?: string;
  models?: string[];
  flagshipModel?: string;
  enabled?: boolean;
  headers?: Record<string, string>;
  pricing?: Record<string, ModelPricing>;
  balance?: number;
  budget?: number;
  quotaResetAt?: string;
  failureCount?: number;
  catalogCapabilities?: Record<string, unknown>;
  modelCapabilities?: Record<string, unknown>;
  displayName?: string;
  groupName?: string;
}

export interface ProviderConfigRecord {
  providers: Record<string, Record<string, unknown>>;
  updatedAt: string;
}

export interface RouteTarget {
  providerId: string;
  model: string;
}

export interface ModelRoutingConfig {
  failoverEnabled: boolean;
  providerOrder: string[];
  modelOrder: Record<string, string[]>;
  strategy: "standard" | "architect-executor";
  architect?: RouteTarget;
  executor?: RouteTarget;
  cheapModel?: RouteTarget;
  readOnlyEconomyEnabled: boolean;
  readOnlyEconomyUpgradeEnabled: boolean;
  advanced?: Record<string, unknown>;
  updatedAt: string;
}

const PROTOCOLS: readonly ProviderProtocol[] = ["openai", "anthropic", "responses"];

function isProtocol(value: unknown): value is ProviderProtocol {
  return typeof value === "string" && (PROTOCOLS as readonly string[]).includes(value);
}

function nowIso(): string {
  return new Date().toISOString();
}

// Trimmed, non-empty texts, first occurrence of each.
function uniqueTexts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: string[] = [];
  for (const item of value) {
    if (typeof item !== "string") continue;
    const text = item.trim();
    if (text === "" || seen.has(text)) continue;
    seen.add(text);
    out.push(text);
  }
  return out;
}

function textRecord(value: unknown): Record<string, string> | undefined {
  if (!isPlainObject(value)) return undefined;
  const out: Record<string, string> = {};
  for (const key of Object.keys(value)) {
    const item = value[key];
    if (typeof item === "string") out[key] = item;
  }
  return out;
}

export function readProviderConfig(): ProviderConfigRecord {
  const stored = readStoredJson(PROVIDER_CONFIG_KEY);
  if (!isPlainObject(stored) || !isPlainObject(stored.providers)) return { providers: {}, updatedAt: nowIso() };
  const providers: Record<string, Record<string, unknown>> = {};
  for (const id of Object.keys(stored.providers)) {
    const record = stored.providers[id];
    if (isPlainObject(record)) providers[id] = record;
  }
  return { providers, updatedAt: typeof stored.updatedAt === "string" ? stored.updatedAt : nowIso() };
}

// Keeps the members of their expected type; a bad member is dropped.
function sanitizeOverride(raw: Record<string, unknown>): ProviderOverride {
  const out: ProviderOverride = {};
  const text = (key: keyof ProviderOverride) => (typeof raw[key] === "string" ? (raw[key] as string) : undefined);
  const num = (key: keyof ProviderOverride) =>
    typeof raw[key] === "number" && Number.isFinite(raw[key]) ? (raw[key] as number) : undefined;
  const set = <K extends keyof ProviderOverride>(key: K, value: ProviderOverride[K] | undefined) => {
    if (value !== undefined) out[key] = value;
  };
  set("baseUrl", text("baseUrl"));
  if (isProtocol(raw.protocol)) out.protocol = raw.protocol;
  set("protocolBaseUrls", textRecord(raw.protocolBaseUrls));
  set("parentProviderId", text("parentProviderId"));
  if (Array.isArray(raw.models)) out.models = raw.models.filter((m): m is string => typeof m === "string");
  set("flagshipModel", text("flagshipModel"));
  if (typeof raw.enabled === "boolean") out.enabled = raw.enabled;
  set("headers", textRecord(raw.headers));
  if (isPlainObject(raw.pricing)) {
    const pricing: Record<string, ModelPricing> = {};
    for (const model of Object.keys(raw.pricing)) {
      const entry = raw.pricing[model];
      if (!isPlainObject(entry)) continue;
      const input = entry.inputPerMillion;
      const output = entry.outputPerMillion;
      if (typeof input === "number" && Number.isFinite(input) && typeof output === "number" && Number.isFinite(output)) {
        pricing[model] = { inputPerMillion: input, outputPerMillion: output };
      }
    }
    out.pricing = pricing;
  }
  set("balance", num("balance"));
  set("budget", num("budget"));
  set("quotaResetAt", text("quotaResetAt"));
  if (Number.isSafeInteger(raw.failureCount)) out.failureCount = raw.failureCount as number;
  if (isPlainObject(raw.catalogCapabilities)) out.catalogCapabilities = raw.catalogCapabilities;
  if (isPlainObject(raw.modelCapabilities)) out.modelCapabilities = raw.modelCapabilities;
  set("displayName", text("displayName"));
  set("groupName", text("groupName"));
  return out;
}

// A key group takes its connection members from its parent's record (one level only).
export function getProviderOverride(providerId: string): ProviderOverride {
  const { providers } = readProviderConfig();
  const own = providers[providerId];
  const override = own ? sanitizeOverride(own) : {};
  const parentId = override.parentProviderId;
  if (parentId && parentId !== providerId) {
    const parentRaw = providers[parentId];
    const parent = parentRaw ? sanitizeOverride(parentRaw) : {};
    delete override.baseUrl;
    delete override.protocol;
    delete override.protocolBaseUrls;
    if (parent.baseUrl !== undefined) override.baseUrl = parent.baseUrl;
    if (parent.protocol !== undefined) override.protocol = parent.protocol;
    if (parent.protocolBaseUrls !== undefined) override.protocolBaseUrls = parent.protocolBaseUrls;
  }
  return override;
}

function isKeyGroup(providerId: string, override: ProviderOverride): boolean {
  return Boolean(override.parentProviderId && override.parentProviderId !== providerId);
}

export function saveProviderOverride(providerId: string, patch: Record<string, unknown>): void {
  updateStoredJson(PROVIDER_CONFIG_KEY, (current) => {
    const config =
      isPlainObject(current) && isPlainObject(current.providers)
        ? { ...current, providers: { ...current.providers } }
        : { providers: {} as Record<string, unknown> };
    const stored = config.providers[providerId];
    const merged: Record<string, unknown> = isPlainObject(stored) ? { ...stored } : {};
    for (const key of Object.keys(patch)) {
      const value = patch[key];
      if (value === undefined || value === null) delete merged[key];
      else merged[key] = value;
    }
    const listed = Array.isArray(merged.models) ? merged.models : [merged.flagshipModel];
    const models = uniqueTexts(listed);
    if (models.length > 0) {
      merged.models = models;
      const flagship = typeof merged.flagshipModel === "string" ? merged.flagshipModel.trim() : "";
      merged.flagshipModel = models.includes(flagship) ? flagship : models[0];
    }
    config.providers[providerId] = merged;
    return { ...config, updatedAt: nowIso() };
  });
}

export function getModelRoutingConfig(): ModelRoutingConfig {
  const stored = readStoredJson(MODEL_ROUTING_KEY);
  const raw = isPlainObject(stored) ? stored : {};
  const target = (value: unknown): RouteTarget | undefined => {
    if (!isPlainObject(value)) return undefined;
    const providerId = typeof value.providerId === "string" ? value.providerId.trim() : "";
    const model = typeof value.model === "string" ? value.model.trim() : "";
    return providerId && model ? { providerId, model } : undefined;
  };
  const modelOrder: Record<string, string[]> = {};
  if (isPlainObject(raw.modelOrder)) {
    for (const id of Object.keys(raw.modelOrder)) modelOrder[id] = uniqueTexts(raw.modelOrder[id]);
  }
  const config: ModelRoutingConfig = {
    failoverEnabled: raw.failoverEnabled === true,
    providerOrder: uniqueTexts(raw.providerOrder),
    modelOrder,
    strategy: raw.strategy === "architect-executor" ? "architect-executor" : "standard",
    readOnlyEconomyEnabled: raw.readOnlyEconomyEnabled === true,
    readOnlyEconomyUpgradeEnabled: raw.readOnlyEconomyUpgradeEnabled === true,
    updatedAt: typeof raw.updatedAt === "string" ? raw.updatedAt : nowIso(),
  };
  const architect = target(raw.architect);
  const executor = target(raw.executor);
  const cheapModel = target(raw.cheapModel);
  if (architect) config.architect = architect;
  if (executor) config.executor = executor;
  if (cheapModel) config.cheapModel = cheapModel;
  if (isPlainObject(raw.advanced)) config.advanced = raw.advanced;
  return config;
}

export function getConfiguredModels(provider: ProviderInfo): string[] {
  const override = getProviderOverride(provider.id);
  const own = uniqueTexts(override.models).filter((m) => m !== CUSTOM_MODEL_PLACEHOLDER);
  if (own.length > 0) return own;
  if (isKeyGroup(provider.id, override)) return [];
  const legacy = override.flagshipModel?.trim();
  if (legacy) return [legacy];
  const catalogue = provider.flagshipModel ? [provider.flagshipModel, ...provider.models] : provider.models;
  return uniqueTexts(catalogue).filter((m) => m !== CUSTOM_MODEL_PLACEHOLDER);
}

export function getProviderModelQueue(providerId: string, routing: ModelRoutingConfig = getModelRoutingConfig()): string[] {
  const models = getConfiguredModels(providerById(providerId));
  const preferred = (routing.modelOrder[providerId] ?? []).filter((m) => models.includes(m));
  return [...preferred, ...models.filter((m) => !preferred.includes(m))];
}

export function isProviderConnectionComplete(providerId: string, hasApiKey: boolean): boolean {
  if (!hasApiKey) return false;
  const provider = providerById(providerId);
  const models = getConfiguredModels(provider);
  if (provider.type === "relay") {
    const baseUrl = getProviderOverride(providerId).baseUrl ?? "";
    return baseUrl.trim() !== "" && models.length > 0;
  }
  return models.length > 0;
}

export function listCustomRelayIds(): string[] {
  const ids = Object.keys(readProviderConfig().providers).filter((id) => id.startsWith(CUSTOM_GATEWAY_PREFIX));
  return ["oneapi", ...ids];
}

export function getEffectiveProtocol(providerId: string): ProviderProtocol {
  const override = getProviderOverride(providerId);
  if (override.protocol) return override.protocol;
  return providerById(providerId).protocol === "anthropic" ? "anthropic" : "openai";
}

function trimBase(value: string): string {
  return value.trim().replace(/\/+$/, "");
}

function stripSuffix(value: string, suffix: string): string {
  return value.endsWith(suffix) ? value.slice(0, value.length - suffix.length) : value;
}

export function normalizeModelBaseUrl(value: string, protocol: ProviderProtocol | string): string {
  let base = trimBase(value);
  if (protocol === "anthropic") base = stripSuffix(stripSuffix(base, "/v1/messages"), "/messages");
  else if (protocol === "responses") base = stripSuffix(base, "/responses");
  else base = stripSuffix(base, "/chat/completions");
  return base;
}

// Keys travel only over HTTPS, or plain HTTP to a gateway on this machine; never to a URL
// that carries credentials, a query or a fragment, nor to a non-network scheme.
export function isSafeModelBaseUrl(value: string): boolean {
  if (typeof value !== "string" || value === "" || value.includes("?") || value.includes("#")) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "") return false;
  if (url.protocol === "https:") return url.hostname !== "";
  if (url.protocol === "http:") return url.hostname === "localhost" || url.hostname === "127.0.0.1" || url.hostname === "[::1]";
  return false;
}

function urlPath(value: string): string {
  try {
    return new URL(value).pathname.replace(/\/+$/, "");
  } catch {
    return "";
  }
}

// A base URL meant for one protocol never silently turns into a URL of another.
export function buildModelEndpoint(value: string, protocol: ProviderProtocol | string): string {
  const base = normalizeModelBaseUrl(value, protocol);
  if (!isSafeModelBaseUrl(base)) return "";
  const path = urlPath(base);
  if (protocol === "responses") {
    if (path.endsWith("/chat/completions") || path.endsWith("/messages") || path.endsWith("/completions")) return "";
    return base + "/responses";
  }
  if (/\/(?:response|responses|models)(?:\/|$)/.test(path)) return "";
  if (protocol === "anthropic") {
    if (base.endsWith("/chat/completions") || base.endsWith("/compatible-mode/v1")) return "";
    return base.endsWith("/v1") ? base + "/messages" : base + "/v1/messages";
  }
  if (base.endsWith("/apps/anthropic") || base.endsWith("/apps/anthropic/v1") || base.endsWith("/messages")) return "";
  return base + "/chat/completions";
}

// The one construction of the request URL, shared by display and sending.
export function getEffectiveEndpoint(providerId: string, apiKey = ""): string {
  const provider = providerById(providerId);
  const override = getProviderOverride(providerId);
  const protocol = getEffectiveProtocol(providerId);
  let planBase = "";
  let workspaceKey = false;
  if (providerId === "qwen") {
    planBase = getBailianPlanBaseUrl(apiKey);
    workspaceKey = planBase === "" && apiKey.trim().toLowerCase().startsWith(QWEN_WORKSPACE_KEY_PREFIX);
  }
  const base = trimBase(override.baseUrl ?? "");
  if (base !== "") {
    const genericQwen = (planBase !== "" || workspaceKey) && base === provider.base;
    if (!genericQwen) return buildModelEndpoint(base, protocol);
  }
  if (planBase !== "") return protocol === "openai" ? buildModelEndpoint(planBase, "openai") : "";
  if (workspaceKey) return "";
  if (override.protocol && override.protocol !== provider.protocol) return buildModelEndpoint(provider.base, protocol);
  return isSafeModelBaseUrl(provider.endpoint) ? provider.endpoint : "";
}

export function getConfiguredHeaders(providerId: string): Record<string, string> {
  const headers = getProviderOverride(providerId).headers ?? {};
  const out: Record<string, string> = {};
  for (const name of Object.keys(headers)) {
    const value = headers[name]!;
    if (name.trim() !== "" && value.trim() !== "") out[name] = value;
  }
  return out;
}

export function getPricing(providerId: string, model: string): ModelPricing | null {
  const pricing = getProviderOverride(providerId).pricing;
  return pricing && Object.prototype.hasOwnProperty.call(pricing, model) ? pricing[model]! : null;
}

export function calculateCost(providerId: string, model: string, inputTokens: number, outputTokens: number): number {
  const price = getPricing(providerId, model);
  if (!price) return 0;
  return (inputTokens / 1_000_000) * price.inputPerMillion + (outputTokens / 1_000_000) * price.outputPerMillion;
}

export interface UsageCostResult {
  cost: number;
  balance?: number;
  lowBalance: boolean;
}

export function applyUsageCost(providerId: string, model: string, inputTokens: number, outputTokens: number): UsageCostResult {
  const cost = calculateCost(providerId, model, inputTokens, outputTokens);
  const override = getProviderOverride(providerId);
  if (override.balance === undefined) return { cost, lowBalance: false };
  const balance = Math.max(0, override.balance - cost);
  saveProviderOverride(providerId, { balance });
  const budget = override.budget ?? 0;
  return { cost, balance, lowBalance: budget > 0 && balance <= budget };
}

export function markProviderBalanceExhausted(providerId: string): void {
  saveProviderOverride(providerId, { balance: 0 });
}

