// Media generation endpoints: the stored list under "quelvarin.generation-endpoints.v1",
// its validation and what the agent may see of it. Every endpoint is configured by the
// user; nothing here guesses a service, a model or a protocol. The module keeps no state
// between calls apart from the environment that tests replace.
import { getApiKey } from "../storage/keyring";
import { validateWebContextUrl } from "./webContext";
import { defaultProviderEnv, isPlainObject, type ProviderStore } from "./providerEnv";
import { providerHealth, type ProviderHealth } from "./providerHealth";
import { providerFetch, type ProviderFetchOptions } from "./chat";
import { assertGlobalUsageBudget } from "./usageBudget";
import { recordUsage } from "./usageLedger";
import { systemClock, type Clock } from "./clock";

export const GENERATION_ENDPOINTS_KEY = "quelvarin.generation-endpoints.v1";
export const GENERATION_CHANGED_EVENT = "quelvarin-generation-changed";
export const MAX_GENERATION_ENDPOINTS = 32;

export const GENERATION_KINDS = ["image", "image-edit", "audio-speech", "audio-sfx", "video", "audio-transcription"] as const;
export type GenerationKind = (typeof GENERATION_KINDS)[number];
export const GENERATION_SHAPES = [
  "openai-images",
  "openai-speech",
  "openai-transcription",
  "gemini-image",
  "qwen-wanx",
  "qwen-speech",
  "qwen-video",
  "volc-visual",
  "custom",
] as const;
export type GenerationShape = (typeof GENERATION_SHAPES)[number];

export interface GenerationPolling {
  taskIdField: string;
  statusField: string;
  route: string;
  pending: string[];
  succeeded: string[];
  failed: string[];
  intervalMs: number;
  maxPolls: number;
}

export interface GenerationOutputMapping {
  encoding: "base64" | "url" | "binary" | "text";
  field?: string;
}

export interface GenerationCustomMapping {
  route: string;
  auth: "bearer" | "x-api-key" | "x-goog-api-key";
  body: Record<string, unknown>;
  output: GenerationOutputMapping;
  reference?: true;
  transparent?: true;
  polling?: GenerationPolling;
}

export interface GenerationLimits {
  audioFormats?: string[];
  sizes?: string[];
  voices?: string[];
  maxBatch?: number;
  maxSeconds?: number;
}

export interface GenerationPricing {
  amount: number;
  currency: "CNY" | "USD";
  unit: "artifact" | "1000-characters" | "second";
}

export interface GenerationEndpoint {
  id: string;
  providerId?: string;
  kind: GenerationKind;
  label: string;
  shape: GenerationShape;
  baseUrl: string;
  models: string[];
  enabled: boolean;
  verified: false;
  downloadHosts?: string[];
  limits?: GenerationLimits;
  pricing?: GenerationPricing;
  custom?: GenerationCustomMapping;
}

// Everything the generation code takes from outside. One environment per page or run;
// tests install their own (a loopback fetch behind a public test name, a fake store).
export interface GenerationEnv {
  kv: ProviderStore;
  clock: Clock;
  health: ProviderHealth;
  getApiKey(id: string): Promise<string>;
  fetch(url: string, init: RequestInit, options: ProviderFetchOptions): Promise<Response>;
  assertGlobalUsageBudget(): void;
  recordUsage: typeof recordUsage;
  dispatchChanged(): void;
}

function dispatchChangedEvent(): void {
  const g = globalThis as { dispatchEvent?: (e: Event) => boolean; Event?: typeof Event; window?: unknown };
  if (g.window === undefined || typeof g.dispatchEvent !== "function" || typeof g.Event !== "function") return;
  g.dispatchEvent(new g.Event(GENERATION_CHANGED_EVENT));
}

const defaultGenerationEnv: GenerationEnv = {
  kv: defaultProviderEnv.kv,
  clock: systemClock,
  health: providerHealth,
  getApiKey,
  fetch: providerFetch,
  assertGlobalUsageBudget: () => assertGlobalUsageBudget(),
  recordUsage: (...args) => recordUsage(...args),
  dispatchChanged: dispatchChangedEvent,
};

let env: GenerationEnv = defaultGenerationEnv;

export function generationEnv(): GenerationEnv {
  return env;
}

// Tests only: replaces parts of the environment; `undefined` restores the defaults.
export function setGenerationEnv(next: Partial<GenerationEnv> | undefined): void {
  env = next ? { ...defaultGenerationEnv, ...next } : defaultGenerationEnv;
}

export function generationHealthKey(id: string): string {
  return "gen::" + id;
}

export function generationCredentialId(endpoint: Pick<GenerationEndpoint, "id" | "providerId">): string {
  return endpoint.providerId ?? "gen::" + endpoint.id;
}

// ---- validation -------------------------------------------------------------------------

const MSG = {
  url: "生成端点必须为公开 HTTPS 地址，不能带凭据、查询参数或片段",
  id: "生成端点 ID 无效",
  kindShape: "生成种类或请求形态无效",
  label: "生成端点名称或启用状态无效",
  providerId: "凭据引用无效",
  models: "模型列表无效",
  enabledModels: "启用前须明确配置模型，不猜测模型",
  speechShape: "该请求形态不支持语音",
  needsCustom: "该种类需要显式自定义映射；不猜测供应商协议",
  speechOther: "语音接口不能用于其它种类",
  qwenVideoOther: "百炼视频接口不能用于其它种类",
  builtinCustom: "百炼内置协议不能覆盖自定义映射",
  asrShape: "ASR 必须使用转写接口或显式自定义映射",
  asrOther: "ASR 转写接口不能用于生成素材",
  editShape: "该形态不支持参考图",
  formats: "ASR 音频格式白名单必须为 mp3/wav/m4a/ogg 的非空子集",
  customFormats: "自定义 ASR 启用前须明确配置音频格式白名单",
  sizesVoices: "尺寸或音色限制无效",
  maxBatch: "单次批量上限为1至24",
  maxSeconds: "时长上限必须在600秒内",
  hosts: "产物下载域名白名单无效；最多16项，仅允许域名或*.子域后缀",
  pricing: "生成计价配置无效",
  asrPricing: "ASR 不允许按尚未转写出的字符数预估费用",
  route: "自定义接口必须是同源相对路径",
  authBody: "自定义认证或请求体无效",
  bodyContent: "自定义模板禁止凭据、原型字段或超大内容；密钥仅存系统凭据库",
  output: "自定义响应映射无效",
  textOutput: "ASR 必须映射文本字段，素材生成不能映射文本",
  asrTemplate: "自定义 ASR 模板必须包含 $audio_base64 或 $audio_data_url，以及 $model",
  pollingNotAllowed: "异步轮询仅用于自定义视频，最终产物须明确映射base64或URL",
  pollingFields: "异步任务必须明确配置安全的任务ID与状态字段",
  pollingRoute: "轮询路由必须是同源相对路径且仅包含一个独立的 $task_id 路径段",
  statusLists: "异步任务必须明确声明非空的等待、成功与失败状态集合",
  statusOverlap: "异步任务状态集合不能重叠或重复",
  interval: "轮询间隔须为1000至30000毫秒，次数1至60，计划等待总量不超过120秒",
  customMapping: "自定义端点启用前必须填写请求与响应映射",
} as const;

export const GENERATION_CONFIG_DAMAGED = "生成配置损坏或不兼容；请在设置中修复，当前不生成文件";
export const GENERATION_LIST_LIMIT = "端点最多32个且ID不可重复";

const KIND_SHAPES: Record<GenerationKind, readonly GenerationShape[]> = {
  image: ["openai-images", "gemini-image", "qwen-wanx", "volc-visual", "custom"],
  "image-edit": ["openai-images", "qwen-wanx", "volc-visual", "custom"],
  "audio-speech": ["openai-speech", "qwen-speech", "custom"],
  "audio-sfx": ["custom"],
  video: ["qwen-video", "custom"],
  "audio-transcription": ["openai-transcription", "custom"],
};

const ID = /^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,63}$/;
const PROVIDER_ID = /^[a-zA-Z0-9_.:-]{1,100}$/;
const HOST = /^(?:\*\.)?[a-z0-9](?:[a-z0-9.-]{0,248}[a-z0-9])?$/;
const ROUTE = /^\/[a-zA-Z0-9_./:-]+$/;
const FIELD = /^[a-zA-Z0-9_.]{1,180}$/;
const POLL_ROUTE = /^\/(?:[a-zA-Z0-9_-]+\/)*\$task_id(?:\/[a-zA-Z0-9_-]+)*$/;
const STATUS = /^[a-zA-Z0-9_-]{1,64}$/;
const FORBIDDEN_PARTS = ["__proto__", "prototype", "constructor"];
const FORBIDDEN_BODY_KEY = /"(?:__proto__|prototype|constructor|api_key|apikey|authorization|access_token)"/i;
const SECRET_SHAPE = /sk-[a-z0-9]{12}/i;
const MAX_BODY_CHARS = 16_384;

function fail(message: string): never {
  throw new Error(message);
}

function isText(value: unknown): value is string {
  return typeof value === "string";
}

// A trimmed, de-duplicated list of non-blank texts, or undefined when the value breaks a rule.
function textList(value: unknown, maxEntries: number, maxChars: number): string[] | undefined {
  if (!Array.isArray(value) || value.length > maxEntries) return undefined;
  const out: string[] = [];
  for (const entry of value) {
    if (!isText(entry) || entry.trim() === "" || entry.length > maxChars) return undefined;
    const trimmed = entry.trim();
    if (out.indexOf(trimmed) < 0) out.push(trimmed);
  }
  return out;
}

// HTTPS, public (as far as the text tells), without user, password, query or fragment.
export function publicGenerationUrl(address: unknown): string {
  if (!isText(address) || address.trim() !== address || address === "") fail(MSG.url);
  let url: URL;
  try {
    url = validateWebContextUrl(address);
  } catch {
    fail(MSG.url);
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "") fail(MSG.url);
  // `URL` drops an empty "?" or "#"; the written text must not carry one either.
  if (address.indexOf("?") >= 0 || address.indexOf("#") >= 0) fail(MSG.url);
  return url.href.replace(/\/+$/, "");
}

function validField(path: unknown): path is string {
  if (!isText(path) || !FIELD.test(path)) return false;
  const parts = path.split(".");
  return parts.every((part) => part !== "" && FORBIDDEN_PARTS.indexOf(part) < 0);
}

export function validateGenerationPolling(raw: unknown): GenerationPolling {
  if (!isPlainObject(raw)) fail(MSG.pollingFields);
  if (!validField(raw.taskIdField) || !validField(raw.statusField)) fail(MSG.pollingFields);
  if (!isText(raw.route) || !POLL_ROUTE.test(raw.route)) fail(MSG.pollingRoute);
  const lists: string[][] = [];
  for (const name of ["pending", "succeeded", "failed"] as const) {
    const list = raw[name];
    if (!Array.isArray(list) || list.length < 1 || list.length > 16 || !list.every((s) => isText(s) && STATUS.test(s))) fail(MSG.statusLists);
    lists.push(list as string[]);
  }
  const all = lists[0]!.concat(lists[1]!, lists[2]!);
  if (new Set(all).size !== all.length) fail(MSG.statusOverlap);
  const interval = raw.intervalMs;
  const polls = raw.maxPolls;
  if (
    typeof interval !== "number" ||
    !Number.isInteger(interval) ||
    interval < 1000 ||
    interval > 30000 ||
    typeof polls !== "number" ||
    !Number.isInteger(polls) ||
    polls < 1 ||
    polls > 60 ||
    interval * (polls - 1) > 120_000
  ) {
    fail(MSG.interval);
  }
  return {
    taskIdField: raw.taskIdField,
    statusField: raw.statusField,
    route: raw.route,
    pending: lists[0]!.slice(),
    succeeded: lists[1]!.slice(),
    failed: lists[2]!.slice(),
    intervalMs: interval,
    maxPolls: polls,
  };
}

function validLimits(raw: unknown, kind: GenerationKind, shape: GenerationShape, enabled: boolean): GenerationLimits | undefined {
  if (raw === undefined) {
    if (kind === "audio-transcription" && shape === "custom" && enabled) fail(MSG.customFormats);
    return undefined;
  }
  if (!isPlainObject(raw)) fail(MSG.formats);
  const limits: GenerationLimits = {};
  if (raw.audioFormats !== undefined) {
    const formats = raw.audioFormats;
    const allowed = ["mp3", "wav", "m4a", "ogg"];
    if (
      !Array.isArray(formats) ||
      formats.length < 1 ||
      formats.length > 4 ||
      !formats.every((f) => isText(f) && allowed.indexOf(f) >= 0) ||
      new Set(formats).size !== formats.length
    ) {
      fail(MSG.formats);
    }
    limits.audioFormats = (formats as string[]).slice();
  } else if (kind === "audio-transcription" && shape === "custom" && enabled) {
    fail(MSG.customFormats);
  }
  for (const name of ["sizes", "voices"] as const) {
    if (raw[name] === undefined) continue;
    const list = textList(raw[name], 64, 100);
    if (!list) fail(MSG.sizesVoices);
    limits[name] = list;
  }
  if (raw.maxBatch !== undefined) {
    const n = raw.maxBatch;
    if (typeof n !== "number" || !Number.isInteger(n) || n < 1 || n > 24) fail(MSG.maxBatch);
    limits.maxBatch = n;
  }
  if (raw.maxSeconds !== undefined) {
    const s = raw.maxSeconds;
    if (typeof s !== "number" || !Number.isFinite(s) || s <= 0 || s > 600) fail(MSG.maxSeconds);
    limits.maxSeconds = s;
  }
  return limits;
}

function validHosts(raw: unknown): string[] | undefined {
  if (raw === undefined) return undefined;
  if (!Array.isArray(raw) || raw.length > 16) fail(MSG.hosts);
  const out: string[] = [];
  for (const entry of raw) {
    if (!isText(entry)) fail(MSG.hosts);
    const host = entry.toLowerCase();
    const bare = host.startsWith("*.") ? host.slice(2) : host;
    if (!HOST.test(host) || bare.indexOf(".") < 0 || host.indexOf("..") >= 0 || /^[0-9.]+$/.test(bare)) fail(MSG.hosts);
    if (out.indexOf(host) < 0) out.push(host);
  }
  return out;
}

function validPricing(raw: unknown, kind: GenerationKind): GenerationPricing | undefined {
  if (raw === undefined) return undefined;
  if (!isPlainObject(raw)) fail(MSG.pricing);
  const { amount, currency, unit } = raw;
  if (typeof amount !== "number" || !Number.isFinite(amount) || amount < 0 || amount > 10_000) fail(MSG.pricing);
  if (currency !== "CNY" && currency !== "USD") fail(MSG.pricing);
  if (unit !== "artifact" && unit !== "1000-characters" && unit !== "second") fail(MSG.pricing);
  if (kind === "audio-transcription" && unit === "1000-characters") fail(MSG.asrPricing);
  return { amount, currency, unit };
}

function validCustom(raw: unknown, kind: GenerationKind, shape: GenerationShape): GenerationCustomMapping {
  if (!isPlainObject(raw)) fail(MSG.route);
  const route = raw.route;
  if (!isText(route) || !ROUTE.test(route) || route.indexOf("..") >= 0 || route.startsWith("//")) fail(MSG.route);
  const auth = raw.auth;
  if ((auth !== "bearer" && auth !== "x-api-key" && auth !== "x-goog-api-key") || !isPlainObject(raw.body)) fail(MSG.authBody);
  const serialised = JSON.stringify(raw.body);
  if (serialised.length > MAX_BODY_CHARS || FORBIDDEN_BODY_KEY.test(serialised) || SECRET_SHAPE.test(serialised)) fail(MSG.bodyContent);
  const output = raw.output;
  if (!isPlainObject(output)) fail(MSG.output);
  const encoding = output.encoding;
  if (encoding !== "base64" && encoding !== "url" && encoding !== "binary" && encoding !== "text") fail(MSG.output);
  if (encoding !== "binary" && !validField(output.field)) fail(MSG.output);
  if (encoding === "binary" && output.field !== undefined && !validField(output.field)) fail(MSG.output);
  if ((kind === "audio-transcription") !== (encoding === "text")) fail(MSG.textOutput);
  if (kind === "audio-transcription") {
    if ((serialised.indexOf('"$audio_base64"') < 0 && serialised.indexOf('"$audio_data_url"') < 0) || serialised.indexOf('"$model"') < 0) {
      fail(MSG.asrTemplate);
    }
  }
  const mapping: GenerationCustomMapping = {
    route,
    auth,
    body: JSON.parse(serialised) as Record<string, unknown>,
    output: encoding === "binary" && output.field === undefined ? { encoding } : { encoding, field: output.field as string },
  };
  if (raw.reference === true) mapping.reference = true;
  if (raw.transparent === true) mapping.transparent = true;
  if (raw.polling !== undefined) {
    if (kind !== "video" || shape !== "custom" || (encoding !== "base64" && encoding !== "url")) fail(MSG.pollingNotAllowed);
    mapping.polling = validateGenerationPolling(raw.polling);
  }
  return mapping;
}

export function validateGenerationEndpoint(input: unknown): GenerationEndpoint {
  const raw = isPlainObject(input) ? input : {};
  // 1. identity, kind, label, credential reference, models
  if (!isText(raw.id) || !ID.test(raw.id)) fail(MSG.id);
  const kind = raw.kind as GenerationKind;
  const shape = raw.shape as GenerationShape;
  if (GENERATION_KINDS.indexOf(kind) < 0 || GENERATION_SHAPES.indexOf(shape) < 0) fail(MSG.kindShape);
  if (!isText(raw.label) || raw.label.trim() === "" || raw.label.trim().length > 100 || typeof raw.enabled !== "boolean") fail(MSG.label);
  let providerId: string | undefined;
  if (raw.providerId !== undefined && raw.providerId !== "") {
    if (!isText(raw.providerId) || !PROVIDER_ID.test(raw.providerId)) fail(MSG.providerId);
    providerId = raw.providerId;
  }
  const models = textList(raw.models, 64, 160);
  if (!models) fail(MSG.models);
  const enabled = raw.enabled;
  if (enabled && models.length === 0) fail(MSG.enabledModels);
  // 2. kind and shape pairs
  if (KIND_SHAPES[kind].indexOf(shape) < 0) {
    if (kind === "audio-speech") fail(MSG.speechShape);
    if (kind === "audio-sfx" || kind === "video") fail(MSG.needsCustom);
    if (kind === "audio-transcription") fail(MSG.asrShape);
    if (shape === "openai-transcription") fail(MSG.asrOther);
    if (shape === "openai-speech" || shape === "qwen-speech") fail(MSG.speechOther);
    if (shape === "qwen-video") fail(MSG.qwenVideoOther);
    if (kind === "image-edit") fail(MSG.editShape);
    fail(MSG.kindShape);
  }
  if ((shape === "qwen-speech" || shape === "qwen-video") && raw.custom !== undefined) fail(MSG.builtinCustom);
  // 3. limits, 4. hosts and pricing
  const limits = validLimits(raw.limits, kind, shape, enabled);
  const downloadHosts = validHosts(raw.downloadHosts);
  const pricing = validPricing(raw.pricing, kind);
  // 5. and 6. the custom mapping
  let custom: GenerationCustomMapping | undefined;
  if (raw.custom !== undefined) custom = validCustom(raw.custom, kind, shape);
  if (shape === "custom" && enabled && !custom) fail(MSG.customMapping);
  // 7. the base address
  const baseUrl = publicGenerationUrl(raw.baseUrl);
  const endpoint: GenerationEndpoint = { id: raw.id, kind, label: raw.label.trim(), shape, baseUrl, models, enabled, verified: false };
  if (providerId !== undefined) endpoint.providerId = providerId;
  if (downloadHosts !== undefined) endpoint.downloadHosts = downloadHosts;
  if (limits !== undefined) endpoint.limits = limits;
  if (pricing !== undefined) endpoint.pricing = pricing;
  if (custom !== undefined) endpoint.custom = custom;
  return endpoint;
}

// ---- the stored list --------------------------------------------------------------------

export function getGenerationEndpoints(): GenerationEndpoint[] {
  const text = env.kv.persistentGetItem(GENERATION_ENDPOINTS_KEY);
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    fail(GENERATION_CONFIG_DAMAGED);
  }
  if (!Array.isArray(value) || value.length > MAX_GENERATION_ENDPOINTS) fail(GENERATION_CONFIG_DAMAGED);
  const out: GenerationEndpoint[] = [];
  const ids = new Set<string>();
  for (const entry of value) {
    let endpoint: GenerationEndpoint;
    try {
      endpoint = validateGenerationEndpoint(entry);
    } catch {
      fail(GENERATION_CONFIG_DAMAGED);
    }
    if (ids.has(endpoint.id)) fail(GENERATION_CONFIG_DAMAGED);
    ids.add(endpoint.id);
    out.push(endpoint);
  }
  return out;
}

export function saveGenerationEndpoints(list: unknown): GenerationEndpoint[] {
  if (!Array.isArray(list) || list.length > MAX_GENERATION_ENDPOINTS) fail(GENERATION_LIST_LIMIT);
  const ids = list.map((entry) => (isPlainObject(entry) ? entry.id : undefined));
  if (new Set(ids).size !== ids.length) fail(GENERATION_LIST_LIMIT);
  const validated = list.map((entry) => validateGenerationEndpoint(entry));
  const text = JSON.stringify(validated);
  env.kv.updatePersistentItem(GENERATION_ENDPOINTS_KEY, () => text);
  env.dispatchChanged();
  return validated;
}

export function supportsReference(endpoint: GenerationEndpoint): boolean {
  if (endpoint.kind !== "image" && endpoint.kind !== "image-edit") return false;
  if (endpoint.shape === "openai-images" || endpoint.shape === "qwen-wanx" || endpoint.shape === "volc-visual") return true;
  return endpoint.custom?.reference === true;
}

export interface ListedGenerationEndpoint {
  id: string;
  label: string;
  kind: GenerationKind;
  shape: GenerationShape;
  models: string[];
  limits?: GenerationLimits;
  pricing?: GenerationPricing;
  verified: false;
  health: string;
  reference: boolean;
  asynchronous: boolean;
}

export function listGenerationEndpoints(): ListedGenerationEndpoint[] {
  return getGenerationEndpoints()
    .filter((endpoint) => endpoint.enabled)
    .map((endpoint) => {
      const listed: ListedGenerationEndpoint = {
        id: endpoint.id,
        label: endpoint.label,
        kind: endpoint.kind,
        shape: endpoint.shape,
        models: endpoint.models.slice(),
        verified: false,
        health: env.health.getEndpointHealth(generationHealthKey(endpoint.id)).status,
        reference: supportsReference(endpoint),
        asynchronous:
          endpoint.kind === "video" && (endpoint.shape === "qwen-video" || endpoint.custom?.polling !== undefined),
      };
      if (endpoint.limits) listed.limits = endpoint.limits;
      if (endpoint.pricing) listed.pricing = endpoint.pricing;
      return listed;
    });
}
