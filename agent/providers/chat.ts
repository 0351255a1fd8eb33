// The conversation model shared by the engine, its conversion into the request bodies of
// the three wire protocols ("openai" chat completions, "anthropic" messages, "responses"),
// one streamed request per call, and the choice of transport for every provider request.
// The conversion never mutates the caller's messages, so the same conversation can be
// converted again for each failover candidate.
import {
  bridgeNamespace,
  hasDesktopBridge,
  isHeadlessPage,
  isTestPage,
  type DesktopHttpInit,
} from "../native/desktopBridge";
import {
  AnthropicReplyAssembler,
  OpenAIReplyAssembler,
  ResponsesReplyAssembler,
  consumeSse,
  normalizeProviderTransportError,
  providerApiError,
  type ReplyAssembler,
  type ReplyCallbacks,
  type StreamedReply,
  type ToolCall,
} from "./chatStream";
import { curlProviderFetch } from "./curlTransport";
import { failoverTuning } from "./failoverPolicy";
import { AUDIO_MIME, validateAudioAttachment } from "./providerCapability";
import {
  getConfiguredHeaders,
  getEffectiveEndpoint,
  isSafeModelBaseUrl,
} from "./providerConfig";
import { QWEN_CODING_PLAN_BASE_URL, QWEN_TOKEN_PLAN_BASE_URL, providerById } from "./providers";
import { REQUEST_CANCELLED, abortError } from "./streamRead";

export type { StreamedReply, ToolCall } from "./chatStream";

export type ChatRole = "system" | "user" | "assistant";

export type ChatContentPart =
  | { type: "text"; text: string }
  | { type: "image_url"; image_url: { url: string } }
  | { type: "input_audio"; input_audio: { data: string; format: "mp3" | "wav" } };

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

// A caller testing an endpoint that is not saved yet; replaces the configured URL and
// headers for that one request.
export interface ProbeTarget {
  endpoint: string;
  headers?: Record<string, string>;
}

export const DEFAULT_ANTHROPIC_SYSTEM = "You are Quelvarin, a helpful coding assistant.";
export const ANTHROPIC_VERSION = "2023-06-01";
const DEFAULT_ANTHROPIC_MAX_TOKENS = 4096;

const API_MODEL_NAMES: Record<string, Record<string, string>> = {
  anthropic: { "Claude Opus 4.1": "claude-opus-4-1", "Claude Sonnet 4.5": "claude-sonnet-4-5", "Claude Haiku 4": "claude-haiku-4" },
  deepseek: { "DeepSeek V3.2": "deepseek-chat", "DeepSeek R2": "deepseek-reasoner" },
  openai: { "GPT-5": "gpt-5", "GPT-5 Codex": "gpt-5-codex", "GPT-4.1": "gpt-4.1", "o4-mini": "o4-mini" },
  kimi: { "Kimi K2": "kimi-k2-0711-preview", "Kimi k1.5": "kimi-k1.5" },
  qwen: { "Qwen3-Max": "qwen-max", "Qwen3-Coder": "qwen-coder-plus", "Qwen2.5-VL": "qwen-vl-max" },
  zhipu: { "GLM-4.6": "glm-4.6", "GLM-4.5-Air": "glm-4-air", "CodeGeeX-4": "codegeex-4" },
  doubao: { "Doubao-Pro": "doubao-pro", "Doubao-Seed-Code": "doubao-seed-code" },
  minimax: { "MiniMax-Text-01": "MiniMax-Text-01", "abab6.5s": "abab6.5s-chat" },
};

export function toApiModelName(providerId: string, displayName: string): string {
  const table = Object.prototype.hasOwnProperty.call(API_MODEL_NAMES, providerId) ? API_MODEL_NAMES[providerId]! : undefined;
  return table && Object.prototype.hasOwnProperty.call(table, displayName) ? table[displayName]! : displayName;
}

export function chatContentToText(content: string | ChatContentPart[]): string {
  if (typeof content === "string") return content;
  return content
    .map((part) => (part.type === "text" ? part.text : part.type === "input_audio" ? "[音频附件：原始音频不在文本摘要中]" : "[图片附件]"))
    .join("\n");
}

// ---------------------------------------------------------------------------------------
// Audio rules

const MAX_AUDIO_PARTS = 12;
const MAX_AUDIO_TOTAL_BYTES = 41_943_040;

export function messagesHaveAudio(messages: readonly ChatMessage[]): boolean {
  return messages.some((m) => Array.isArray(m.content) && m.content.some((p) => p && p.type === "input_audio"));
}

export function validateChatAudio(messages: readonly ChatMessage[]): void {
  let count = 0;
  let total = 0;
  for (const message of messages) {
    if (!Array.isArray(message.content)) continue;
    for (const part of message.content) {
      if (!part || part.type !== "input_audio") continue;
      const audio = (part as { input_audio?: unknown }).input_audio as { data?: unknown; format?: unknown } | undefined;
      const format = audio && typeof audio === "object" ? audio.format : undefined;
      if (message.role !== "user" || !audio || typeof audio !== "object" || (format !== "mp3" && format !== "wav") || typeof audio.data !== "string") {
        throw new Error("INVALID_AUDIO_ATTACHMENT: 原始音频只能作为用户 mp3/wav 输入");
      }
      const data = audio.data;
      const size = (data.length / 4) * 3 - (data.endsWith("==") ? 2 : data.endsWith("=") ? 1 : 0);
      validateAudioAttachment({ kind: "audio", mime: AUDIO_MIME[format], content: data, size });
      count++;
      total += size;
    }
  }
  if (count > MAX_AUDIO_PARTS || total > MAX_AUDIO_TOTAL_BYTES) throw new Error("INVALID_AUDIO_ATTACHMENT: 音频数量或总字节超过附件预算");
}

// ---------------------------------------------------------------------------------------
// History conversions

type Json = Record<string, unknown>;

export function openAIMessageHistory(messages: readonly ChatMessage[]): Json[] {
  validateChatAudio(messages);
  const out: Json[] = [];
  for (const message of messages) {
    const exchanges = message.toolExchange ?? [];
    if (exchanges.length === 0) {
      out.push({ role: message.role, content: message.content });
      continue;
    }
    out.push({
      role: "assistant",
      content: message.content === "" ? null : message.content,
      tool_calls: exchanges.map((x) => ({ id: x.call.id, type: "function", function: { name: x.call.name, arguments: JSON.stringify(x.call.arguments) } })),
    });
    for (const x of exchanges) out.push({ role: "tool", tool_call_id: x.call.id, content: x.content });
  }
  return out;
}

const ANTHROPIC_IMAGE = /^data:(image\/(?:png|jpeg|gif|webp));base64,([A-Za-z0-9+/=]+)$/;

export function anthropicMessageHistory(messages: readonly ChatMessage[]): Json[] {
  if (messagesHaveAudio(messages)) throw new Error("AUDIO_REQUIRES_TRANSCRIPTION: Anthropic 接线须先通过 ASR 转写音频");
  const out: Json[] = [];
  for (const message of messages) {
    if (message.role === "system") continue;
    const exchanges = message.toolExchange ?? [];
    if (exchanges.length === 0) {
      out.push({ role: message.role, content: typeof message.content === "string" ? message.content : anthropicBlocks(message.content) });
      continue;
    }
    const text = chatContentToText(message.content);
    const blocks: Json[] = text !== "" ? [{ type: "text", text }] : [];
    for (const x of exchanges) blocks.push({ type: "tool_use", id: x.call.id, name: x.call.name, input: x.call.arguments });
    out.push({ role: "assistant", content: blocks });
    out.push({
      role: "user",
      content: exchanges.map((x) => {
        const block: Json = { type: "tool_result", tool_use_id: x.call.id, content: x.content };
        if (x.isError !== undefined) block.is_error = x.isError;
        return block;
      }),
    });
  }
  return out;
}

function anthropicBlocks(parts: ChatContentPart[]): Json[] {
  const blocks: Json[] = [];
  for (const part of parts) {
    if (part.type === "text") blocks.push({ type: "text", text: part.text });
    else if (part.type === "image_url") {
      const match = ANTHROPIC_IMAGE.exec(part.image_url?.url ?? "");
      if (!match) throw new Error("INVALID_IMAGE_ATTACHMENT");
      blocks.push({ type: "image", source: { type: "base64", media_type: match[1], data: match[2] } });
    } else if (part.type === "input_audio") {
      throw new Error("AUDIO_REQUIRES_TRANSCRIPTION: Anthropic 接线不支持原始音频，请先审批 ASR 转写");
    }
  }
  return blocks;
}

export function responsesInputHistory(messages: readonly ChatMessage[]): Json[] {
  if (messagesHaveAudio(messages)) throw new Error("AUDIO_REQUIRES_TRANSCRIPTION: Responses 接线须先通过 ASR 转写音频");
  const out: Json[] = [];
  for (const message of messages) {
    if (message.role === "system") continue;
    const exchanges = message.toolExchange ?? [];
    if (exchanges.length > 0) {
      for (const x of exchanges) {
        out.push({ type: "function_call", call_id: x.call.id, name: x.call.name, arguments: JSON.stringify(x.call.arguments) });
        out.push({ type: "function_call_output", call_id: x.call.id, output: x.content });
      }
      continue;
    }
    out.push({ role: message.role, content: typeof message.content === "string" ? message.content : responsesParts(message.content) });
  }
  return out;
}

function responsesParts(parts: ChatContentPart[]): Json[] {
  const out: Json[] = [];
  for (const part of parts) {
    if (part.type === "text") out.push({ type: "input_text", text: part.text });
    else if (part.type === "image_url") out.push({ type: "input_image", image_url: part.image_url?.url });
    else if (part.type === "input_audio") throw new Error("AUDIO_REQUIRES_TRANSCRIPTION: Responses 接线不支持原始音频，请先审批 ASR 转写");
  }
  return out;
}

function systemText(messages: readonly ChatMessage[]): string {
  return messages
    .filter((m) => m.role === "system")
    .map((m) => chatContentToText(m.content))
    .join("\n\n");
}

// ---------------------------------------------------------------------------------------
// One streamed request

function isPositiveInteger(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0;
}

// Only qwen-family models of the qwen provider take the thinking and parallel-call switches.
function isQwenFamily(providerId: string, apiModel: string): boolean {
  return providerId === "qwen" && apiModel.toLowerCase().startsWith("qwen");
}

export function reasoningRequestOptions(providerId: string, apiModel: string, reasoningLevel?: string): Json {
  if (!isQwenFamily(providerId, apiModel)) return {};
  return { enable_thinking: typeof reasoningLevel === "string" && reasoningLevel !== "" };
}

interface PreparedRequest {
  url: string;
  headers: Record<string, string>;
  apiModel: string;
}

// URL and headers, in the order the wire expects. A probe endpoint goes through the same
// safety check as a configured one, so a connection test never sends a key over plain
// HTTP to another host.
function prepareRequest(
  providerId: string,
  model: string,
  apiKey: string,
  auth: Record<string, string>,
  probeTarget?: ProbeTarget,
): PreparedRequest {
  const url = probeTarget ? (isSafeModelBaseUrl(probeTarget.endpoint) ? probeTarget.endpoint : "") : getEffectiveEndpoint(providerId, apiKey);
  if (!url) throw new Error("ENDPOINT_NOT_FOUND");
  const headers: Record<string, string> = { "Content-Type": "application/json", ...auth };
  const extra = probeTarget ? probeTarget.headers ?? {} : getConfiguredHeaders(providerId);
  for (const name of Object.keys(extra)) headers[name] = extra[name]!;
  return { url, headers, apiModel: probeTarget ? model : toApiModelName(providerId, model) };
}

async function sendStreamed(
  prepared: PreparedRequest,
  body: Json,
  signal: AbortSignal | undefined,
  probeTarget: ProbeTarget | undefined,
  assembler: ReplyAssembler,
): Promise<StreamedReply> {
  const init: RequestInit = { method: "POST", headers: prepared.headers, body: JSON.stringify(body), signal: signal ?? null };
  const options: ProviderFetchOptions = {};
  if (probeTarget) {
    init.redirect = "error";
    options.replay = false;
  }
  let response: Response;
  try {
    response = await providerFetch(prepared.url, init, options);
  } catch (error) {
    throw normalizeProviderTransportError(error);
  }
  if (response.status < 200 || response.status > 299) throw await providerApiError(response, signal);
  await consumeSse(response, (event) => assembler.onEvent(event), signal);
  return assembler.finish();
}

function callbacks(onDelta: ((text: string) => void) | undefined, onThinking: ((text: string) => void) | undefined, maxOutputTokens: number | undefined): ReplyCallbacks {
  const out: ReplyCallbacks = {};
  if (onDelta) out.onDelta = onDelta;
  if (onThinking) out.onThinking = onThinking;
  if (maxOutputTokens !== undefined) out.maxOutputTokens = maxOutputTokens;
  return out;
}

export async function streamOpenAICompat(
  providerId: string,
  model: string,
  messages: readonly ChatMessage[],
  apiKey: string,
  onDelta?: (text: string) => void,
  signal?: AbortSignal,
  tools: readonly ChatToolDefinition[] = [],
  onThinking?: (thinking: string) => void,
  reasoningLevel?: string,
  maxOutputTokens?: number,
  probeTarget?: ProbeTarget,
): Promise<StreamedReply> {
  const prepared = prepareRequest(providerId, model, apiKey, { Authorization: "Bearer " + apiKey }, probeTarget);
  const body: Json = {
    model: prepared.apiModel,
    messages: openAIMessageHistory(messages),
    stream: true,
    stream_options: { include_usage: true },
  };
  if (isPositiveInteger(maxOutputTokens)) body.max_tokens = maxOutputTokens;
  Object.assign(body, reasoningRequestOptions(providerId, prepared.apiModel, reasoningLevel));
  if (tools.length > 0) {
    if (isQwenFamily(providerId, prepared.apiModel)) body.parallel_tool_calls = true;
    body.tools = tools.map((t) => ({ type: "function", function: { name: t.name, description: t.description, parameters: t.inputSchema } }));
    body.tool_choice = "auto";
  }
  return sendStreamed(prepared, body, signal, probeTarget, new OpenAIReplyAssembler(callbacks(onDelta, onThinking, maxOutputTokens)));
}

export async function streamAnthropic(
  providerId: string,
  model: string,
  messages: readonly ChatMessage[],
  apiKey: string,
  onDelta?: (text: string) => void,
  signal?: AbortSignal,
  tools: readonly ChatToolDefinition[] = [],
  onThinking?: (thinking: string) => void,
  maxOutputTokens?: number,
  probeTarget?: ProbeTarget,
): Promise<StreamedReply> {
  const prepared = prepareRequest(providerId, model, apiKey, { "x-api-key": apiKey, "anthropic-version": ANTHROPIC_VERSION }, probeTarget);
  const system = systemText(messages);
  const body: Json = {
    model: prepared.apiModel,
    system: system !== "" ? system : DEFAULT_ANTHROPIC_SYSTEM,
    messages: anthropicMessageHistory(messages),
    max_tokens: isPositiveInteger(maxOutputTokens) ? maxOutputTokens : DEFAULT_ANTHROPIC_MAX_TOKENS,
    stream: true,
  };
  if (tools.length > 0) body.tools = tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.inputSchema }));
  return sendStreamed(prepared, body, signal, probeTarget, new AnthropicReplyAssembler(callbacks(onDelta, onThinking, maxOutputTokens)));
}

export async function streamResponses(
  providerId: string,
  model: string,
  messages: readonly ChatMessage[],
  apiKey: string,
  onDelta?: (text: string) => void,
  signal?: AbortSignal,
  tools: readonly ChatToolDefinition[] = [],
  onThinking?: (thinking: string) => void,
  maxOutputTokens?: number,
  probeTarget?: ProbeTarget,
): Promise<StreamedReply> {
  const prepared = prepareRequest(providerId, model, apiKey, { Authorization: "Bearer " + apiKey }, probeTarget);
  const instructions = systemText(messages);
  const body: Json = { model: prepared.apiModel };
  if (instructions !== "") body.instructions = instructions;
  body.input = responsesInputHistory(messages);
  body.stream = true;
  if (isPositiveInteger(maxOutputTokens)) body.max_output_tokens = maxOutputTokens;
  if (tools.length > 0) {
    body.tools = tools.map((t) => ({ type: "function", name: t.name, description: t.description, parameters: t.inputSchema }));
    body.tool_choice = "auto";
  }
  return sendStreamed(prepared, body, signal, probeTarget, new ResponsesReplyAssembler(callbacks(onDelta, onThinking, maxOutputTokens)));
}

// ---------------------------------------------------------------------------------------
// Transport choice

export interface ProviderFetchOptions {
  // The request or response is not a text event stream: never use curl.
  binary?: boolean;
  // false: the request must not be sent twice: never use curl.
  replay?: boolean;
  // Connect time-out of the page's HTTP client.
  timeoutMs?: number;
}

function urlOf(input: string): URL | undefined {
  try {
    return new URL(input);
  } catch {
    return undefined;
  }
}

// The page's own HTTP client is limited to loopback on the desktop, so the curl transport
// serves outside HTTPS endpoints on the desktops where it exists.
function isCurlDesktop(): boolean {
  const agent = (globalThis as { navigator?: { userAgent?: unknown } }).navigator?.userAgent;
  return typeof agent === "string" && /windows|linux/i.test(agent);
}

export function isCurlFallbackEligible(input: string): boolean {
  return urlOf(input)?.protocol === "https:" && hasDesktopBridge() && isCurlDesktop();
}

function hostOf(url: string): string {
  return urlOf(url)?.hostname.toLowerCase() ?? "";
}

// Hosts known to fail the page client's TLS handshake: the qwen provider's API hosts.
export function shouldPreferCurlTransport(input: string): boolean {
  const host = hostOf(input);
  if (host === "") return false;
  const curlFirst = [providerById("qwen").base, QWEN_CODING_PLAN_BASE_URL, QWEN_TOKEN_PLAN_BASE_URL].map(hostOf);
  return curlFirst.includes(host);
}

export async function providerFetch(input: string, init: RequestInit = {}, options: ProviderFetchOptions = {}): Promise<Response> {
  if (!hasDesktopBridge() || isHeadlessPage() || isTestPage()) return fetch(input, init);
  if (options.binary === true || options.replay === false) {
    return nativeProviderFetchWithTimeout(input, init, options.timeoutMs ?? failoverTuning().connectTimeoutMs);
  }
  const eligible = isCurlFallbackEligible(input);
  if (eligible && shouldPreferCurlTransport(input)) return curlProviderFetch(input, init);
  try {
    return await nativeProviderFetchWithTimeout(input, init, failoverTuning().connectTimeoutMs);
  } catch (error) {
    if (init.signal?.aborted) throw abortError(REQUEST_CANCELLED);
    if (!eligible) throw error;
    return curlProviderFetch(input, init);
  }
}

export const TRANSPORT_CONNECT_TIMEOUT = "TRANSPORT_TIMEOUT: 连接供应商超时";

// The page's HTTP client with a connect time-out that covers only the wait for the
// response headers; the body is bounded by the idle timer of each read.
export async function nativeProviderFetchWithTimeout(input: string, init: RequestInit = {}, timeoutMs: number = failoverTuning().connectTimeoutMs): Promise<Response> {
  const callerSignal = init.signal ?? undefined;
  if (callerSignal?.aborted) throw abortError(REQUEST_CANCELLED);
  const client = bridgeNamespace()?.http?.fetch;
  if (typeof client !== "function") throw new Error("桌面 HTTP 客户端不可用");
  const own = new AbortController();
  let timedOut = false;
  const onCallerAbort = () => own.abort(abortError(REQUEST_CANCELLED));
  const timer = setTimeout(() => {
    timedOut = true;
    own.abort(new Error(TRANSPORT_CONNECT_TIMEOUT));
  }, timeoutMs);
  callerSignal?.addEventListener("abort", onCallerAbort);
  const request: DesktopHttpInit = { ...init, signal: own.signal, connectTimeout: timeoutMs };
  if (init.redirect === "error") request.maxRedirections = 0;
  try {
    return await client(input, request);
  } catch (error) {
    if (callerSignal?.aborted) throw abortError(REQUEST_CANCELLED);
    if (timedOut) throw new Error(TRANSPORT_CONNECT_TIMEOUT);
    throw error;
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener("abort", onCallerAbort);
  }
}

// ---------------------------------------------------------------------------------------
// Record sampling for character budgets

export function sampleRecords<T>(records: readonly T[], budget: number, minChars = 80): { sampled: T[]; omitted: number } {
  const count = records.length;
  if (count === 0) return { sampled: [], omitted: 0 };
  if (Math.floor(budget / count) >= minChars) return { sampled: records.slice(), omitted: 0 };
  const keep = Math.min(count, Math.max(1, Math.floor(budget / (minChars + 10))));
  const step = (count - 1) / Math.max(1, keep - 1);
  const sampled: T[] = [];
  for (let i = 0; i < keep; i++) sampled.push(records[Math.round(i * step)]!);
  return { sampled, omitted: count - keep };
}
