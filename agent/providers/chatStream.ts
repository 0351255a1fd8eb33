// Reading what a provider sends back: error statuses become "API_<status>" failures with
// a short detail, transport failures become TRANSPORT_* failures, and a 2xx answer is read
// as a server-sent event stream whose events each protocol assembles into the reply.
// Every limit holds while reading, so a misbehaving gateway cannot make the engine hold
// unbounded text; every failure the failover loop must recognise starts with a fixed code.
import { normalizeAbortFailure, parseRetryAfter } from "./failoverPolicy";
import { isAbortError, readStreamChunk, signalReason } from "./streamRead";

export const MAX_TEXT_CHARS = 4_194_304;
export const MAX_THINKING_CHARS = 4_194_304;
export const MAX_PENDING_TOOL_CALLS = 64;
export const MAX_TOOL_ARGUMENT_CHARS = 262_144;
export const MAX_TOTAL_TOOL_ARGUMENT_CHARS = 1_048_576;
export const MAX_TOOL_IDENTIFIER_CHARS = 4_096;
export const MAX_ERROR_RESPONSE_BYTES = 8_192;
export const MAX_SSE_LINE_CHARS = 1_048_576;
export const MAX_SSE_EVENT_CHARS = 1_048_576;
export const MAX_SSE_DATA_LINES = 4_096;
export const SSE_DECODE_SLICE_BYTES = 16_384;
export const MAX_EMPTY_READS = 32;

export interface ToolCall {
  // The provider's call id; calls read from a stream always carry one (generated when the
  // provider sent none), calls the engine makes up itself may not yet.
  id?: string;
  name: string;
  arguments: Record<string, unknown>;
}

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
}

export interface StreamedReply {
  text: string;
  thinking: string;
  usage: TokenUsage;
  toolCalls: ToolCall[];
}

// A failure carrying what the failover loop reads besides its text.
export interface ProviderFailureError extends Error {
  retryAfter?: number;
  errorResponseIncomplete?: boolean;
  errorResponseStatus?: number;
  cause?: unknown;
}

function failure(message: string, extra: Partial<ProviderFailureError> = {}): ProviderFailureError {
  const error = new Error(message) as ProviderFailureError;
  for (const key of Object.keys(extra) as (keyof ProviderFailureError)[]) {
    if (extra[key] !== undefined) (error as unknown as Record<string, unknown>)[key] = extra[key];
  }
  return error;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A member whose value is null counts as absent, as gateways send `"usage": null` freely.
function member(value: unknown, key: string): unknown {
  if (!isObject(value)) return undefined;
  const item = value[key];
  return item === null ? undefined : item;
}

// ---------------------------------------------------------------------------------------
// Texts

export function readTextValue(value: unknown): string {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) {
    let out = "";
    for (const item of value) out += readTextValue(item);
    return out;
  }
  if (isObject(value)) {
    for (const key of ["text", "thinking", "reasoning_content", "reasoning"]) {
      const text = readTextValue(value[key]);
      if (text !== "") return text;
    }
  }
  return "";
}

export function appendResponseText(current: string, delta: string, limit: number): string {
  if (delta.length > limit - current.length) throw failure("STREAM_TEXT_TOO_LARGE");
  return current + delta;
}

function firstText(values: unknown[], fallback: string): string {
  for (const value of values) {
    const text = readTextValue(value);
    if (text !== "") return text;
  }
  return fallback;
}

// ---------------------------------------------------------------------------------------
// Failures before the stream

const HTTP_ERROR_TOO_LARGE = ": 错误正文超过 8192 字节，已停止读取；不据截断正文自动重试或升级";

export async function providerApiError(response: Response, signal?: AbortSignal | null): Promise<ProviderFailureError> {
  const status = response.status;
  const retryAfter = parseRetryAfter(response.headers.get("retry-after"));
  const chunks: Uint8Array[] = [];
  let total = 0;
  if (response.body) {
    const reader = response.body.getReader();
    try {
      let empty = 0;
      for (;;) {
        const { done, value } = await readStreamChunk(reader, signal);
        if (done) break;
        if (!value || value.length === 0) {
          if (++empty >= MAX_EMPTY_READS) throw new Error("错误正文连续返回空分片，已停止无进展读取");
          continue;
        }
        empty = 0;
        if (total + value.length > MAX_ERROR_RESPONSE_BYTES) {
          return failure("API_" + status + HTTP_ERROR_TOO_LARGE, { retryAfter, errorResponseIncomplete: true, errorResponseStatus: status });
        }
        chunks.push(value);
        total += value.length;
      }
    } catch (error) {
      if (signal?.aborted) return signalReason(signal) as ProviderFailureError;
      const mapped = (isAbortError(error) ? normalizeAbortFailure(error) : normalizeProviderTransportError(error)) as ProviderFailureError;
      mapped.errorResponseStatus = status;
      return mapped;
    } finally {
      reader.cancel().catch(() => undefined);
      try {
        reader.releaseLock();
      } catch {
        // A reader with a read still pending cannot be released; it is cancelled above.
      }
    }
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.length;
  }
  const detail = errorDetail(new TextDecoder("utf-8").decode(bytes));
  return failure("API_" + status + (detail ? ": " + detail : ""), { retryAfter });
}

function errorDetail(body: string): string {
  let detail: string;
  try {
    const parsed = JSON.parse(body) as unknown;
    const candidates = [member(member(parsed, "error"), "message"), member(parsed, "message"), member(parsed, "code")];
    detail = "";
    for (const candidate of candidates) {
      const text = typeof candidate === "string" || typeof candidate === "number" ? String(candidate).trim() : "";
      if (text !== "") {
        detail = text;
        break;
      }
    }
  } catch {
    detail = body.replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim();
  }
  return detail.replace(/[\r\n]+/g, " ").slice(0, 240);
}

// A transport failure means the request never reached the provider's HTTP layer.
export function normalizeProviderTransportError(error: unknown): unknown {
  if (isAbortError(error)) return error;
  const raw = messageOf(error);
  if (raw.startsWith("API_") || raw.startsWith("TRANSPORT_") || raw === "ENDPOINT_NOT_FOUND" || raw === "EMPTY_RESPONSE_BODY") {
    return error instanceof Error ? error : failure(raw);
  }
  const text = raw.replace(/\s+/g, " ").trim();
  const lower = text.toLowerCase();
  const kind =
    lower.includes("timeout") || lower.includes("timed out") || lower.includes("超时")
      ? "TIMEOUT"
      : ["tls", "ssl", "certificate", "cert ", "handshake", "证书"].some((w) => lower.includes(w))
        ? "TLS"
        : "NETWORK";
  return failure("TRANSPORT_" + kind + (text ? ": " + text.slice(0, 240) : ""), { cause: error });
}

// ---------------------------------------------------------------------------------------
// The event-stream reader

export type SseEventHandler = (event: Record<string, unknown>) => void;

const COMPLETION_TYPES = new Set(["message_stop", "error", "response.completed", "response.failed", "response.incomplete"]);

function hasFinishReason(event: Record<string, unknown>): boolean {
  const choices = member(event, "choices");
  const choice = Array.isArray(choices) ? choices[0] : undefined;
  return (
    member(choice, "finish_reason") !== undefined ||
    member(member(choice, "delta"), "finish_reason") !== undefined ||
    member(event, "finish_reason") !== undefined
  );
}

// The line and event state of one stream. Kept apart from the byte loop so that the
// limits hold whatever the chunking of the bytes.
class SseParser {
  private partial = "";
  private data: string[] = [];
  private dataChars = 0;
  completed = false;
  sawEvent = false;
  sawFinishReason = false;
  handlerFailed = false;

  constructor(private readonly onEvent: SseEventHandler) {}

  // Feeds decoded text; stops at a completion marker and ignores the rest.
  feed(text: string): void {
    let start = 0;
    while (!this.completed) {
      const lf = text.indexOf("\n", start);
      if (lf < 0) {
        const rest = text.slice(start);
        // One CR may still follow the longest allowed line before its LF arrives.
        if (this.partial.length + rest.length > MAX_SSE_LINE_CHARS + 1) throw failure("STREAM_LINE_TOO_LONG: SSE 行超过 1048576 字符");
        this.partial += rest;
        return;
      }
      let line = this.partial === "" ? text.slice(start, lf) : this.partial + text.slice(start, lf);
      this.partial = "";
      start = lf + 1;
      if (line.endsWith("\r")) line = line.slice(0, -1);
      if (line.length > MAX_SSE_LINE_CHARS) throw failure("STREAM_LINE_TOO_LONG: SSE 行超过 1048576 字符");
      this.line(line);
    }
  }

  // The body ended: a pending partial line and pending data lines count as the last ones.
  end(): void {
    if (this.completed) return;
    let line = this.partial;
    this.partial = "";
    if (line.endsWith("\r")) line = line.slice(0, -1);
    if (line.trim() !== "") this.line(line);
    if (!this.completed) this.dispatch();
  }

  private line(raw: string): void {
    const line = raw.trim();
    if (line === "") {
      this.dispatch();
      return;
    }
    if (line.startsWith(":") || line.startsWith("event:")) return;
    if (!line.startsWith("data:")) return;
    const value = line.slice(5).trim();
    if (this.data.length >= MAX_SSE_DATA_LINES || this.dataChars + value.length > MAX_SSE_EVENT_CHARS) {
      throw failure("STREAM_EVENT_TOO_LARGE: SSE 事件超过 1048576 字符或 4096 数据行");
    }
    this.data.push(value);
    this.dataChars += value.length;
  }

  private dispatch(): void {
    if (this.data.length === 0) return;
    const payload = this.data.join("").trim();
    this.data = [];
    this.dataChars = 0;
    if (payload === "[DONE]") {
      this.completed = true;
      return;
    }
    let event: unknown;
    try {
      event = JSON.parse(payload);
    } catch {
      throw failure("STREAM_INVALID_EVENT: SSE JSON 无效");
    }
    if (!isObject(event)) throw failure("STREAM_INVALID_EVENT: SSE 载荷必须为对象");
    this.sawEvent = true;
    try {
      this.onEvent(event);
    } catch (error) {
      this.handlerFailed = true;
      throw error;
    }
    if (hasFinishReason(event)) this.sawFinishReason = true;
    const type = event.type;
    if (typeof type === "string" && COMPLETION_TYPES.has(type)) this.completed = true;
  }
}

function interruptedFailure(error: unknown, bytesReceived: boolean, signal?: AbortSignal | null): unknown {
  if (signal?.aborted) return error;
  const message = messageOf(error);
  if (message.startsWith("STREAM_")) return error;
  if (!bytesReceived) {
    if (isAbortError(error)) return error;
    return normalizeProviderTransportError(failure("响应正文读取失败：" + message, { cause: error }));
  }
  return failure("STREAM_INTERRUPTED: " + message + "；已收到响应字节，不会自动重放", { cause: error });
}

export async function consumeSse(response: Response, onEvent: SseEventHandler, signal?: AbortSignal | null): Promise<void> {
  if (!response.body) throw failure("EMPTY_RESPONSE_BODY");
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  const parser = new SseParser(onEvent);
  let bytesReceived = false;
  try {
    let empty = 0;
    for (;;) {
      if (signal?.aborted) throw signalReason(signal);
      const { done, value } = await readStreamChunk(reader, signal);
      if (signal?.aborted) throw signalReason(signal);
      if (done) break;
      if (!value || value.length === 0) {
        if (++empty >= MAX_EMPTY_READS) throw failure("STREAM_NO_PROGRESS: SSE 连续 32 个空分片，已停止读取");
        continue;
      }
      empty = 0;
      bytesReceived = true;
      for (let offset = 0; offset < value.length && !parser.completed; offset += SSE_DECODE_SLICE_BYTES) {
        parser.feed(decoder.decode(value.subarray(offset, offset + SSE_DECODE_SLICE_BYTES), { stream: true }));
      }
      if (parser.completed) return;
    }
    parser.feed(decoder.decode());
    parser.end();
    if (parser.completed || parser.sawFinishReason) return;
    throw failure(parser.sawEvent ? "STREAM_INCOMPLETE" : "STREAM_EMPTY_RESPONSE");
  } catch (error) {
    if (parser.handlerFailed) throw error;
    throw interruptedFailure(error, bytesReceived, signal);
  } finally {
    reader.cancel().catch(() => undefined);
    try {
      reader.releaseLock();
    } catch {
      // Released by the cancel above when a read is still pending.
    }
  }
}

// ---------------------------------------------------------------------------------------
// Tool-call assembly

export interface PendingToolCall {
  id: string;
  name: string;
  json: string;
}

export type ToolCallKey = number | string;

const TOOL_CALL_BUDGET = "STREAM_TOOL_CALL_TOO_LARGE: 工具聚合超过64调用、单参数262144/总参数1048576或标识4096字符预算";

export class PendingToolCalls {
  private readonly calls = new Map<ToolCallKey, PendingToolCall>();
  totalArgumentChars = 0;

  get(key: ToolCallKey): PendingToolCall | undefined {
    return this.calls.get(key);
  }

  has(key: ToolCallKey): boolean {
    return this.calls.has(key);
  }

  values(): PendingToolCall[] {
    return Array.from(this.calls.values());
  }

  get size(): number {
    return this.calls.size;
  }

  set(key: ToolCallKey, call: PendingToolCall): void {
    const validKey =
      typeof key === "number" ? Number.isSafeInteger(key) && key >= 0 : typeof key === "string" && key.length <= MAX_TOOL_IDENTIFIER_CHARS;
    const previous = this.calls.get(key);
    const total = this.totalArgumentChars - (previous ? previous.json.length : 0) + call.json.length;
    if (
      !validKey ||
      (!previous && this.calls.size >= MAX_PENDING_TOOL_CALLS) ||
      call.id.length > MAX_TOOL_IDENTIFIER_CHARS ||
      call.name.length > MAX_TOOL_IDENTIFIER_CHARS ||
      call.json.length > MAX_TOOL_ARGUMENT_CHARS ||
      total > MAX_TOTAL_TOOL_ARGUMENT_CHARS
    ) {
      throw failure(TOOL_CALL_BUDGET);
    }
    this.calls.set(key, { id: call.id, name: call.name, json: call.json });
    this.totalArgumentChars = total;
  }

  append(key: ToolCallKey, patch: Partial<PendingToolCall>, fallbackId = ""): void {
    const base = this.calls.get(key) ?? { id: fallbackId, name: "", json: "" };
    this.set(key, {
      id: patch.id ? patch.id : base.id,
      name: base.name + (patch.name ?? ""),
      json: base.json + (patch.json ?? ""),
    });
  }
}

export function finalizeNativeCalls(calls: PendingToolCalls | PendingToolCall[]): ToolCall[] {
  const list = Array.isArray(calls) ? calls : calls.values();
  const now = Date.now();
  return list.map((call, position) => {
    if (!call.name) throw failure("STREAM_INVALID_TOOL_CALL: 缺少工具名称");
    let args: Record<string, unknown> = {};
    if (call.json.trim() !== "") {
      let parsed: unknown;
      try {
        parsed = JSON.parse(call.json);
      } catch {
        throw failure("STREAM_INVALID_TOOL_CALL: 工具参数 JSON 不完整或无效");
      }
      if (!isObject(parsed)) throw failure("STREAM_INVALID_TOOL_CALL: 工具参数必须是对象");
      args = parsed;
    }
    return { id: call.id || "native_tool_" + now + "_" + position, name: call.name, arguments: args };
  });
}

// ---------------------------------------------------------------------------------------
// The responses protocol's alias table of tool-call identities

interface ToolIdentity {
  key: string;
  itemId?: string;
  callId?: string;
  index?: number;
}

const IDENTITY_CONFLICT = "STREAM_INVALID_TOOL_CALL: Responses 工具身份缺失或冲突";

export class ResponsesToolIdentities {
  private readonly byItem = new Map<string, ToolIdentity>();
  private readonly byCall = new Map<string, ToolIdentity>();
  private readonly byIndex = new Map<number, ToolIdentity>();
  private readonly all: ToolIdentity[] = [];
  private counter = 0;

  isKey(value: string): boolean {
    return this.all.some((identity) => identity.key === value);
  }

  resolve(rawItemId: unknown, rawCallId: unknown, rawIndex: unknown, reference: boolean): string {
    let itemId = identifier(rawItemId);
    const callId = identifier(rawCallId);
    let index: number | undefined;
    if (rawIndex !== undefined && rawIndex !== null) {
      if (typeof rawIndex !== "number" || !Number.isSafeInteger(rawIndex) || rawIndex < 0) throw failure(IDENTITY_CONFLICT);
      index = rawIndex;
    }
    if (itemId === undefined && callId === undefined && index === undefined) throw failure(IDENTITY_CONFLICT);
    const found = new Set<ToolIdentity>();
    const add = (identity: ToolIdentity | undefined) => identity && found.add(identity);
    if (itemId !== undefined) {
      add(this.byItem.get(itemId));
      // Gateways put the call id into `item_id` of the argument events.
      if (reference) add(this.byCall.get(itemId));
    }
    if (callId !== undefined) add(this.byCall.get(callId));
    if (index !== undefined) add(this.byIndex.get(index));
    if (found.size > 1) throw failure(IDENTITY_CONFLICT);
    let identity = found.values().next().value as ToolIdentity | undefined;
    if (identity) {
      if (reference && itemId !== undefined && itemId === identity.callId) itemId = undefined;
      if (
        (itemId !== undefined && identity.itemId !== undefined && identity.itemId !== itemId) ||
        (callId !== undefined && identity.callId !== undefined && identity.callId !== callId) ||
        (index !== undefined && identity.index !== undefined && identity.index !== index)
      ) {
        throw failure(IDENTITY_CONFLICT);
      }
    } else {
      if (this.all.length >= MAX_PENDING_TOOL_CALLS) throw failure("STREAM_TOOL_CALL_TOO_LARGE: Responses 工具调用超过64个");
      identity = { key: "responses_tool_" + this.counter++ };
      this.all.push(identity);
    }
    if (itemId !== undefined) {
      identity.itemId = itemId;
      this.byItem.set(itemId, identity);
    }
    if (callId !== undefined) {
      identity.callId = callId;
      this.byCall.set(callId, identity);
    }
    if (index !== undefined) {
      identity.index = index;
      this.byIndex.set(index, identity);
    }
    return identity.key;
  }
}

function identifier(value: unknown): string | undefined {
  if (value === undefined || value === null || value === "") return undefined;
  if (typeof value !== "string") throw failure(IDENTITY_CONFLICT);
  if (value.length > MAX_TOOL_IDENTIFIER_CHARS) throw failure("STREAM_TOOL_CALL_TOO_LARGE: Responses 工具标识超过4096字符");
  return value;
}

// ---------------------------------------------------------------------------------------
// Protocol event assembly

export interface ReplyCallbacks {
  onDelta?: (text: string) => void;
  onThinking?: (thinking: string) => void;
  // The request's output limit; 1 marks a connection probe, which accepts cut replies.
  maxOutputTokens?: number;
}

const OUTPUT_AFTER_FINISH = "STREAM_OUTPUT_AFTER_FINISH: 结束原因之后收到额外正文、思考或工具增量";
const PROVIDER_ERROR = "STREAM_PROVIDER_ERROR: ";
const PROVIDER_ERROR_FALLBACK = "供应商流式错误";

// The reply under construction, shared by the three protocols.
export abstract class ReplyAssembler {
  text = "";
  thinking = "";
  usage: TokenUsage = { inputTokens: 0, outputTokens: 0 };
  readonly calls = new PendingToolCalls();
  finishReason: string | undefined;
  protected abstract readonly cutReasons: readonly string[];

  constructor(protected readonly callbacks: ReplyCallbacks = {}) {}

  abstract onEvent(event: Record<string, unknown>): void;

  protected get isProbe(): boolean {
    return this.callbacks.maxOutputTokens === 1;
  }

  protected appendText(delta: string): void {
    if (delta === "") return;
    this.text = appendResponseText(this.text, delta, MAX_TEXT_CHARS);
    this.callbacks.onDelta?.(this.text);
  }

  protected appendThinking(delta: string): void {
    if (delta === "") return;
    this.thinking = appendResponseText(this.thinking, delta, MAX_THINKING_CHARS);
    this.callbacks.onThinking?.(this.thinking);
  }

  protected recordFinish(reason: string): void {
    this.finishReason = reason;
    if (this.cutReasons.includes(reason) && !this.isProbe) throw failure("STREAM_OUTPUT_INCOMPLETE");
  }

  finish(): StreamedReply {
    const toolCalls = finalizeNativeCalls(this.calls);
    if (!this.isProbe) {
      if (this.finishReason !== undefined && this.cutReasons.includes(this.finishReason)) throw failure("STREAM_OUTPUT_INCOMPLETE");
      if (this.text === "" && this.thinking === "" && toolCalls.length === 0) throw failure("STREAM_EMPTY_RESPONSE");
    }
    return { text: this.text, thinking: this.thinking, usage: { ...this.usage }, toolCalls };
  }
}

function tokenCount(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

export class OpenAIReplyAssembler extends ReplyAssembler {
  protected readonly cutReasons = ["length", "max_tokens"];

  onEvent(event: Record<string, unknown>): void {
    const error = member(event, "error");
    if (event.type === "error" || error !== undefined) {
      throw failure(PROVIDER_ERROR + firstText([member(error, "message"), member(error, "type"), member(event, "message"), member(event, "code")], PROVIDER_ERROR_FALLBACK));
    }
    const choices = member(event, "choices");
    if (choices !== undefined && !Array.isArray(choices)) throw failure("STREAM_INVALID_EVENT: OpenAI choices 必须为数组");
    const list = (choices as unknown[] | undefined) ?? [];
    for (const entry of list) if (!isObject(entry)) throw failure("STREAM_INVALID_EVENT: OpenAI choice 必须为对象");
    const choice = list[0] as Record<string, unknown> | undefined;
    const delta = member(choice, "delta");
    if (delta !== undefined && !isObject(delta)) throw failure("STREAM_INVALID_EVENT: OpenAI delta 必须为对象");
    const thinking = firstText(
      [member(delta, "reasoning_content"), member(delta, "reasoning"), member(delta, "thinking"), member(choice, "reasoning_content"), member(event, "reasoning_content"), member(event, "thinking")],
      "",
    );
    const rawContent = member(delta, "content");
    const content = typeof rawContent === "string" ? rawContent : "";
    const toolDeltas = member(delta, "tool_calls");
    const hasToolDelta = Array.isArray(toolDeltas) ? toolDeltas.length > 0 : toolDeltas !== undefined;
    // Empty deltas after the finish reason are harmless keep-alive noise of some gateways.
    if (this.finishReason !== undefined && (thinking !== "" || content !== "" || hasToolDelta)) throw failure(OUTPUT_AFTER_FINISH);
    this.appendThinking(thinking);
    const reason = member(choice, "finish_reason") ?? member(delta, "finish_reason") ?? member(event, "finish_reason");
    if (reason !== undefined) this.recordFinish(String(reason));
    this.appendText(content);
    const usage = member(event, "usage");
    if (isObject(usage)) {
      const input = tokenCount(usage.prompt_tokens);
      const output = tokenCount(usage.completion_tokens);
      if (input !== undefined) this.usage.inputTokens = input;
      if (output !== undefined) this.usage.outputTokens = output;
    }
    if (toolDeltas === undefined) return;
    if (!Array.isArray(toolDeltas)) throw failure("STREAM_INVALID_TOOL_CALL: 工具增量列表必须为数组");
    for (const entry of toolDeltas) {
      if (!isObject(entry)) throw failure("STREAM_INVALID_TOOL_CALL: 工具增量条目必须为对象");
      const index = member(entry, "index") ?? 0;
      const fn = member(entry, "function");
      const id = member(entry, "id");
      const name = member(fn, "name");
      const args = member(fn, "arguments");
      this.calls.append(index as ToolCallKey, {
        id: typeof id === "string" ? id : "",
        name: typeof name === "string" ? name : "",
        json: typeof args === "string" ? args : "",
      });
    }
  }
}

export class AnthropicReplyAssembler extends ReplyAssembler {
  protected readonly cutReasons = ["max_tokens", "length"];

  onEvent(event: Record<string, unknown>): void {
    const type = event.type;
    const error = member(event, "error");
    if (type === "error" || error !== undefined) {
      throw failure(PROVIDER_ERROR + firstText([member(error, "message"), member(error, "type")], PROVIDER_ERROR_FALLBACK));
    }
    const index = (member(event, "index") ?? 0) as ToolCallKey;
    if (type === "message_start") {
      const input = tokenCount(member(member(member(event, "message"), "usage"), "input_tokens"));
      if (input !== undefined) this.usage.inputTokens = input;
    } else if (type === "message_delta") {
      const reason = member(member(event, "delta"), "stop_reason");
      if (reason !== undefined) this.recordFinish(String(reason));
      const output = tokenCount(member(member(event, "usage"), "output_tokens"));
      if (output !== undefined) this.usage.outputTokens = output;
    } else if (type === "message_stop") {
      if (this.finishReason === undefined) this.finishReason = "stop";
    } else if (type === "content_block_start") {
      const block = member(event, "content_block");
      const blockType = member(block, "type");
      const text = blockType === "text" ? readString(member(block, "text")) : "";
      const thinking = blockType === "thinking" ? readString(member(block, "thinking")) : "";
      if (this.finishReason !== undefined && (text !== "" || thinking !== "" || blockType === "tool_use")) throw failure(OUTPUT_AFTER_FINISH);
      this.appendText(text);
      this.appendThinking(thinking);
      if (blockType === "tool_use") {
        const input = member(block, "input");
        if (input !== undefined && !isObject(input)) throw failure("STREAM_INVALID_TOOL_CALL: Anthropic 工具初始参数必须是对象");
        const id = member(block, "id");
        const name = member(block, "name");
        this.calls.set(index, {
          id: typeof id === "string" ? id : "",
          name: typeof name === "string" ? name : "",
          json: input !== undefined && Object.keys(input).length > 0 ? JSON.stringify(input) : "",
        });
      }
    } else if (type === "content_block_delta") {
      const delta = member(event, "delta");
      const deltaType = member(delta, "type");
      let json = "";
      if (deltaType === "input_json_delta") {
        const partial = member(delta, "partial_json");
        if (partial !== undefined && typeof partial !== "string") throw failure("STREAM_INVALID_TOOL_CALL: Anthropic 工具参数增量必须是字符串");
        json = partial ?? "";
      }
      const thinking = deltaType === "thinking_delta" || deltaType === "thinking" ? readString(member(delta, "thinking")) : "";
      const text = readString(member(delta, "text"));
      if (this.finishReason !== undefined && (json !== "" || thinking !== "" || text !== "")) throw failure(OUTPUT_AFTER_FINISH);
      if (deltaType === "input_json_delta") this.calls.append(index, { json });
      this.appendThinking(thinking);
      this.appendText(text);
    }
  }
}

function readString(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function toolArguments(value: unknown): string {
  if (value === undefined) return "";
  if (typeof value !== "string") throw failure("STREAM_INVALID_TOOL_CALL: Responses 工具参数必须是 JSON 字符串");
  return value;
}

export class ResponsesReplyAssembler extends ReplyAssembler {
  protected readonly cutReasons = ["incomplete"];
  private readonly identities = new ResponsesToolIdentities();

  onEvent(event: Record<string, unknown>): void {
    const type = typeof event.type === "string" ? event.type : "";
    const response = member(event, "response");
    const error = member(event, "error");
    if (type === "response.failed" || member(response, "status") === "failed") {
      const responseError = member(response, "error");
      throw failure(
        PROVIDER_ERROR + firstText([member(responseError, "message"), member(responseError, "code"), member(error, "message"), member(event, "message")], PROVIDER_ERROR_FALLBACK),
      );
    }
    if (type === "error" || error !== undefined) {
      throw failure(PROVIDER_ERROR + firstText([member(error, "message"), member(error, "type"), member(event, "message")], PROVIDER_ERROR_FALLBACK));
    }
    switch (type) {
      case "response.output_text.delta":
        this.appendText(readString(member(event, "delta")));
        return;
      case "response.reasoning_summary_text.delta":
      case "response.reasoning_text.delta":
        this.appendThinking(readString(member(event, "delta")));
        return;
      case "response.output_item.added":
      case "response.output_item.done":
        this.onOutputItem(event, type === "response.output_item.done");
        return;
      case "response.function_call_arguments.delta":
        this.onArguments(event, false);
        return;
      case "response.function_call_arguments.done":
        this.onArguments(event, true);
        return;
      case "response.completed":
      case "response.incomplete":
        this.onCompleted(type, response);
        return;
      default:
        return;
    }
  }

  private onOutputItem(event: Record<string, unknown>, done: boolean): void {
    const item = member(event, "item");
    if (member(item, "type") !== "function_call") return;
    const args = toolArguments(member(item, "arguments"));
    const key = this.identities.resolve(member(item, "id"), member(item, "call_id"), member(event, "output_index"), false);
    const known = this.calls.get(key);
    this.calls.set(key, {
      id: readString(member(item, "call_id")) || known?.id || readString(member(item, "id")),
      name: readString(member(item, "name")) || known?.name || "",
      json: args !== "" && (done || !known?.json) ? args : known?.json ?? "",
    });
  }

  private onArguments(event: Record<string, unknown>, done: boolean): void {
    const itemId = member(event, "item_id");
    const value = toolArguments(member(event, done ? "arguments" : "delta"));
    const key = this.identities.resolve(itemId, undefined, member(event, "output_index"), true);
    const fallbackId = readString(itemId) || key;
    if (!done) {
      this.calls.append(key, { json: value }, fallbackId);
      return;
    }
    const known = this.calls.get(key);
    this.calls.set(key, {
      id: known?.id || fallbackId,
      name: known?.name ?? "",
      json: value !== "" ? value : known?.json ?? "",
    });
  }

  private onCompleted(type: string, response: unknown): void {
    const usage = member(response, "usage");
    const input = tokenCount(member(usage, "input_tokens"));
    const output = tokenCount(member(usage, "output_tokens"));
    if (input !== undefined) this.usage.inputTokens = input;
    if (output !== undefined) this.usage.outputTokens = output;
    if (type === "response.incomplete" || member(response, "status") === "incomplete") {
      this.recordFinish("incomplete");
      return;
    }
    const outputItems = member(response, "output");
    const items = Array.isArray(outputItems) ? outputItems : [];
    if (this.text === "") {
      let text = "";
      for (const item of items) {
        const role = member(item, "role");
        if (member(item, "type") !== "message" || (role !== undefined && role !== "assistant")) continue;
        for (const part of listOf(member(item, "content"))) if (member(part, "type") === "output_text") text += readString(member(part, "text"));
      }
      this.appendText(text);
    }
    if (this.thinking === "") {
      let thinking = "";
      for (const item of items) {
        if (member(item, "type") !== "reasoning") continue;
        for (const part of listOf(member(item, "summary"))) if (member(part, "type") === "summary_text") thinking += readString(member(part, "text"));
        for (const part of listOf(member(item, "content"))) if (member(part, "type") === "reasoning_text") thinking += readString(member(part, "text"));
      }
      this.appendThinking(thinking);
    }
    items.forEach((item, position) => {
      if (member(item, "type") !== "function_call") return;
      const args = toolArguments(member(item, "arguments"));
      const key = this.identities.resolve(member(item, "id"), member(item, "call_id"), position, false);
      const known = this.calls.get(key);
      const knownId = known && known.id !== key ? known.id : "";
      this.calls.set(key, {
        id: readString(member(item, "call_id")) || knownId || readString(member(item, "id")),
        name: readString(member(item, "name")) || known?.name || "",
        json: args !== "" ? args : known?.json ?? "",
      });
    });
  }
}

function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}
