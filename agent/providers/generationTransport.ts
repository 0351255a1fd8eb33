// The media services' request shapes and the authenticated transport behind them: bounded
// response reads, strict base64, the allow-listed download of produced files, asynchronous
// task polling and the check that received bytes really are the declared media. Response
// bodies of failed requests are discarded unread: only the status and fixed texts leave.
import { AUDIO_MIME } from "./providerCapability";
import { validateWebContextUrl } from "./webContext";
import { isPlainObject } from "./providerEnv";
import { parseRetryAfter, waitForRetry } from "./failoverPolicy";
import { generationEnv, type GenerationCustomMapping, type GenerationEndpoint, type GenerationOutputMapping, type GenerationPolling } from "./generationEndpoints";

export const MAX_GENERATED_BYTES = 33_554_432;
export const MAX_GENERATION_JSON_BYTES = Math.ceil(MAX_GENERATED_BYTES / 3) * 4 + 65_536;
export const MAX_ASYNC_RESPONSE_BYTES = 1_048_576;
const MAX_BASE64_CHARS = Math.ceil(MAX_GENERATED_BYTES / 3) * 4;
const MAX_TASK_ID = 128;

export type GenerationAuth = GenerationCustomMapping["auth"];

// A reference image as the attachment reader gives it.
export interface GenerationReference {
  kind: string;
  name?: string;
  mime: string;
  content: string;
  size?: number;
}

export interface GenerationItemRequest {
  path: string;
  prompt: string;
  model?: string;
  endpoint_id?: string;
  size?: string;
  voice?: string;
  seconds?: number;
  transparent?: boolean;
  reference_path?: string;
  mode?: "speech" | "sfx";
}

export interface GenerationItem {
  request: GenerationItemRequest;
  endpoint: GenerationEndpoint;
  kind: "image" | "image-edit" | "audio-speech" | "audio-sfx" | "video";
  estimatedCost?: number;
}

// A failure of the transport; the HTTP status failure carries `retryAfter` for the breaker.
export class GenerationFailure extends Error {
  retryAfter?: number;
  constructor(message: string, retryAfter?: number) {
    super(message);
    this.name = "GenerationFailure";
    if (retryAfter !== undefined) this.retryAfter = retryAfter;
  }
}

function abortedError(signal: AbortSignal): unknown {
  const reason = (signal as { reason?: unknown }).reason;
  return reason !== undefined ? reason : new Error("生成请求已取消");
}

function throwIfAborted(signal?: AbortSignal): void {
  if (signal?.aborted) throw abortedError(signal);
}

// ---- multipart --------------------------------------------------------------------------

export interface FormField {
  name: string;
  value: string | { bytes: Uint8Array; mime: string; filename: string };
}

// A multipart body built as bytes: file parts carry raw bytes, never a decoded string.
export class MultipartBody {
  readonly boundary: string;
  readonly bytes: Uint8Array;
  constructor(fields: readonly FormField[], boundary = "----quelvarin" + randomToken()) {
    this.boundary = boundary;
    const encoder = new TextEncoder();
    const chunks: Uint8Array[] = [];
    const quoted = (text: string) => text.replace(/["\r\n\\]/g, "_");
    for (const field of fields) {
      let head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(field.name) + "\"";
      if (typeof field.value === "string") {
        chunks.push(encoder.encode(head + "\r\n\r\n"), encoder.encode(field.value), encoder.encode("\r\n"));
      } else {
        head += "; filename=\"" + quoted(field.value.filename) + "\"\r\nContent-Type: " + field.value.mime.replace(/[\r\n]/g, "") + "\r\n\r\n";
        chunks.push(encoder.encode(head), field.value.bytes, encoder.encode("\r\n"));
      }
    }
    chunks.push(encoder.encode("--" + boundary + "--\r\n"));
    let total = 0;
    for (const chunk of chunks) total += chunk.length;
    const out = new Uint8Array(total);
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    this.bytes = out;
  }
  get contentType(): string {
    return "multipart/form-data; boundary=" + this.boundary;
  }
}

function randomToken(): string {
  let out = "";
  for (let i = 0; i < 24; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

// ---- requests ---------------------------------------------------------------------------

function authHeaders(auth: GenerationAuth, key: string): Record<string, string> {
  return auth === "bearer" ? { Authorization: "Bearer " + key } : { [auth]: key };
}

export async function generationRequest(
  endpoint: GenerationEndpoint,
  route: string,
  body: unknown,
  key: string,
  signal?: AbortSignal,
  auth: GenerationAuth = "bearer",
): Promise<Response> {
  throwIfAborted(signal);
  generationEnv().assertGlobalUsageBudget();
  const headers: Record<string, string> = authHeaders(auth, key);
  if (endpoint.shape === "qwen-video") headers["X-DashScope-Async"] = "enable";
  let payload: BodyInit;
  if (body instanceof MultipartBody) {
    headers["Content-Type"] = body.contentType;
    payload = body.bytes as unknown as BodyInit;
  } else {
    headers["Content-Type"] = "application/json";
    payload = JSON.stringify(body);
  }
  const init: RequestInit = { method: "POST", headers, body: payload, redirect: "error" };
  if (signal) init.signal = signal;
  return generationEnv().fetch(endpoint.baseUrl + route, init, { replay: false, binary: true, timeoutMs: 120_000 });
}

async function cancelBody(response: Response): Promise<void> {
  try {
    await response.body?.cancel();
  } catch {
    // The body is discarded either way; a failing cancel changes nothing.
  }
}

export async function boundedResponseBytes(response: Response, maximum: number, signal?: AbortSignal): Promise<Uint8Array> {
  if (!response.ok) {
    await cancelBody(response);
    // Only a positive number of seconds counts; a date or zero gives no hint.
    const header = response.headers.get("retry-after");
    const seconds = header !== null && /^\s*\d+(?:\.\d+)?\s*$/.test(header) ? parseRetryAfter(header) : undefined;
    throw new GenerationFailure(
      "API_" + response.status + ": 生成请求失败（响应正文未写入日志或上下文）",
      seconds !== undefined && seconds > 0 ? seconds : undefined,
    );
  }
  const length = Number(response.headers.get("content-length"));
  if (response.headers.get("content-length") !== null && Number.isFinite(length) && length > maximum) {
    await cancelBody(response);
    throw new GenerationFailure("生成响应超过大小上限");
  }
  if (!response.body) throw new GenerationFailure("生成响应为空");
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  const onAbort = () => {
    reader.cancel().catch(() => undefined);
  };
  signal?.addEventListener("abort", onAbort);
  try {
    for (;;) {
      throwIfAborted(signal);
      const { done, value } = await reader.read();
      throwIfAborted(signal);
      if (done) break;
      total += value.length;
      if (total > maximum) throw new GenerationFailure("生成响应超过大小上限");
      chunks.push(value);
    }
  } finally {
    signal?.removeEventListener("abort", onAbort);
    reader.cancel().catch(() => undefined);
    try {
      reader.releaseLock();
    } catch {
      // Already released by the cancel.
    }
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

// Well-formed UTF-8 only: no overlong forms, surrogates or code points above U+10FFFF.
// Checked by hand because not every host's decoder offers the fatal mode.
export function isStrictUtf8(bytes: Uint8Array): boolean {
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i]!;
    if (b < 0x80) {
      i++;
      continue;
    }
    let need: number;
    let min: number;
    let cp: number;
    if (b >= 0xc2 && b <= 0xdf) [need, min, cp] = [1, 0x80, b & 0x1f];
    else if (b >= 0xe0 && b <= 0xef) [need, min, cp] = [2, 0x800, b & 0x0f];
    else if (b >= 0xf0 && b <= 0xf4) [need, min, cp] = [3, 0x10000, b & 0x07];
    else return false;
    if (i + need >= bytes.length) return false;
    for (let k = 1; k <= need; k++) {
      const c = bytes[i + k];
      if (c === undefined || (c & 0xc0) !== 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += need + 1;
  }
  return true;
}

export function strictUtf8Json(bytes: Uint8Array, message: string): unknown {
  if (!isStrictUtf8(bytes)) throw new GenerationFailure(message);
  try {
    return JSON.parse(new TextDecoder("utf-8").decode(bytes)) as unknown;
  } catch {
    throw new GenerationFailure(message);
  }
}

export async function responseJson(response: Response, signal?: AbortSignal, maximum = MAX_GENERATION_JSON_BYTES, message = "生成端点未返回有效JSON，未落盘"): Promise<unknown> {
  const bytes = await boundedResponseBytes(response, maximum, signal);
  return strictUtf8Json(bytes, message);
}

const UNSAFE_PARTS = ["__proto__", "prototype", "constructor"];

export function responseField(value: unknown, path: string): unknown {
  let current: unknown = value;
  for (const part of path.split(".")) {
    if (UNSAFE_PARTS.indexOf(part) >= 0 || typeof current !== "object" || current === null) return undefined;
    if (!Object.prototype.hasOwnProperty.call(current, part)) return undefined;
    current = (current as Record<string, unknown>)[part];
  }
  return current;
}

export async function mappedOutput(response: Response, mapping: GenerationOutputMapping, signal: AbortSignal | undefined, endpoint: GenerationEndpoint): Promise<Uint8Array> {
  if (mapping.encoding === "text") {
    await cancelBody(response);
    throw new GenerationFailure("ASR 文本不能当作二进制素材落盘");
  }
  if (mapping.encoding === "binary") return boundedResponseBytes(response, MAX_GENERATED_BYTES, signal);
  const value = responseField(await responseJson(response, signal), mapping.field ?? "");
  if (mapping.encoding === "base64") return decodeGeneratedBase64(value);
  return downloadGeneratedOutput(value, signal, endpoint);
}

function hostAllowed(host: string, endpoint: GenerationEndpoint): boolean {
  let base = "";
  try {
    base = new URL(endpoint.baseUrl).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (host === base) return true;
  for (const entry of endpoint.downloadHosts ?? []) {
    if (entry.startsWith("*.")) {
      if (host.endsWith(entry.slice(1))) return true;
    } else if (host === entry) {
      return true;
    }
  }
  return false;
}

export async function downloadGeneratedOutput(value: unknown, signal?: AbortSignal, endpoint?: GenerationEndpoint): Promise<Uint8Array> {
  if (typeof value !== "string" || value === "" || value.length > 8192) throw new GenerationFailure("端点未提供有效产物URL");
  let url: URL;
  try {
    url = validateWebContextUrl(value);
    if (url.protocol !== "https:" || url.username !== "" || url.password !== "") throw new Error("unsafe");
  } catch {
    throw new GenerationFailure("生成产物只允许无凭据的公开HTTPS地址");
  }
  if (!endpoint || !hostAllowed(url.hostname.toLowerCase(), endpoint)) {
    throw new GenerationFailure("产物下载域名未授权；请核实供应商文档并配置下载域名白名单，不自动访问模型返回的任意地址");
  }
  const init: RequestInit = { method: "GET", redirect: "error" };
  if (signal) init.signal = signal;
  const response = await generationEnv().fetch(url.href, init, { replay: false, binary: true, timeoutMs: 60_000 });
  return boundedResponseBytes(response, MAX_GENERATED_BYTES, signal);
}

// ---- base64 -----------------------------------------------------------------------------

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const CANONICAL = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const LOOKUP = (() => {
  const table = new Int16Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) table[ALPHABET.charCodeAt(i)] = i;
  return table;
})();

function decodeBase64Text(text: string): Uint8Array {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  let at = 0;
  for (let i = 0; i < text.length; i += 4) {
    const a = LOOKUP[text.charCodeAt(i)]!;
    const b = LOOKUP[text.charCodeAt(i + 1)]!;
    const c = text.charAt(i + 2) === "=" ? 0 : LOOKUP[text.charCodeAt(i + 2)]!;
    const d = text.charAt(i + 3) === "=" ? 0 : LOOKUP[text.charCodeAt(i + 3)]!;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    if (at < out.length) out[at++] = (n >> 16) & 255;
    if (at < out.length) out[at++] = (n >> 8) & 255;
    if (at < out.length) out[at++] = n & 255;
  }
  return out;
}

export function decodeGeneratedBase64(text: unknown): Uint8Array {
  if (typeof text !== "string" || text === "" || text.length > MAX_BASE64_CHARS || !CANONICAL.test(text)) {
    throw new GenerationFailure("生成端点返回无效或超限的base64");
  }
  const bytes = decodeBase64Text(text);
  if (bytes.length > MAX_GENERATED_BYTES || encodeGeneratedBytes(bytes) !== text) {
    throw new GenerationFailure("生成内容过大或base64不是规范编码");
  }
  return bytes;
}

function encodePiece(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += 3) {
    const a = bytes[i]!;
    const b = i + 1 < bytes.length ? bytes[i + 1]! : 0;
    const c = i + 2 < bytes.length ? bytes[i + 2]! : 0;
    const n = (a << 16) | (b << 8) | c;
    parts.push(
      ALPHABET.charAt((n >> 18) & 63) +
        ALPHABET.charAt((n >> 12) & 63) +
        (i + 1 < bytes.length ? ALPHABET.charAt((n >> 6) & 63) : "=") +
        (i + 2 < bytes.length ? ALPHABET.charAt(n & 63) : "="),
    );
  }
  return parts.join("");
}

// Encoded piece by piece to bound the intermediate strings. A piece must hold a multiple
// of 3 bytes, or padding would land in the middle of the text.
const ENCODE_PIECE_BYTES = 32_766;

export function encodeGeneratedBytes(bytes: Uint8Array): string {
  const pieces: string[] = [];
  for (let i = 0; i < bytes.length; i += ENCODE_PIECE_BYTES) pieces.push(encodePiece(bytes.subarray(i, i + ENCODE_PIECE_BYTES)));
  return pieces.join("");
}

// ---- media check ------------------------------------------------------------------------

export interface GeneratedMedia {
  mime: string;
  dimensions?: { width: number; height: number };
}

const MEDIA_MISMATCH = "生成字节与文件类型不匹配或尺寸无效；未落盘";

function ascii(bytes: Uint8Array, at: number, text: string): boolean {
  if (bytes.length < at + text.length) return false;
  for (let i = 0; i < text.length; i++) if (bytes[at + i] !== text.charCodeAt(i)) return false;
  return true;
}

function be16(b: Uint8Array, at: number): number {
  return (b[at]! << 8) | b[at + 1]!;
}

function be32(b: Uint8Array, at: number): number {
  return ((b[at]! << 24) >>> 0) + ((b[at + 1]! << 16) | (b[at + 2]! << 8) | b[at + 3]!);
}

function le24(b: Uint8Array, at: number): number {
  return b[at]! | (b[at + 1]! << 8) | (b[at + 2]! << 16);
}

function jpegDimensions(b: Uint8Array): { width: number; height: number } | undefined {
  let offset = 2;
  while (offset + 8 < b.length) {
    if (b[offset] !== 0xff) return undefined;
    const marker = b[offset + 1]!;
    if (marker === 0xc0 || marker === 0xc1 || marker === 0xc2) return { height: be16(b, offset + 5), width: be16(b, offset + 7) };
    const length = be16(b, offset + 2);
    if (length < 2) return undefined;
    offset += length + 2;
  }
  return undefined;
}

export function inspectGeneratedMedia(bytes: Uint8Array, path: string): GeneratedMedia {
  if (bytes.length === 0 || bytes.length > MAX_GENERATED_BYTES) throw new GenerationFailure("生成产物为空或超过32MiB");
  const dot = path.lastIndexOf(".");
  const extension = dot >= 0 ? path.slice(dot + 1).toLowerCase() : "";
  const n = bytes.length;
  let media: GeneratedMedia | undefined;
  switch (extension) {
    case "png":
      if (n >= 33 && bytes[0] === 137 && ascii(bytes, 1, "PNG") && ascii(bytes, 12, "IHDR")) {
        media = { mime: "image/png", dimensions: { width: be32(bytes, 16), height: be32(bytes, 20) } };
      }
      break;
    case "jpg":
    case "jpeg":
      if (n >= 4 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[n - 2] === 0xff && bytes[n - 1] === 0xd9) {
        const dimensions = jpegDimensions(bytes);
        media = dimensions ? { mime: "image/jpeg", dimensions } : { mime: "image/jpeg" };
      }
      break;
    case "webp":
      if (n >= 30 && ascii(bytes, 0, "RIFF") && ascii(bytes, 8, "WEBP")) {
        media = ascii(bytes, 12, "VP8X")
          ? { mime: "image/webp", dimensions: { width: 1 + le24(bytes, 24), height: 1 + le24(bytes, 27) } }
          : { mime: "image/webp" };
      }
      break;
    case "wav":
      if (n >= 44 && ascii(bytes, 0, "RIFF") && ascii(bytes, 8, "WAVE")) media = { mime: "audio/wav" };
      break;
    case "mp3":
      if ((n > 10 && ascii(bytes, 0, "ID3")) || (bytes[0] === 255 && ((bytes[1] ?? 0) & 224) === 224)) media = { mime: "audio/mpeg" };
      break;
    case "ogg":
      if (ascii(bytes, 0, "OggS")) media = { mime: "audio/ogg" };
      break;
    case "m4a":
    case "mp4":
      if (n > 16 && ascii(bytes, 4, "ftyp")) media = { mime: extension === "m4a" ? "audio/mp4" : "video/mp4" };
      break;
    case "webm":
      if (n > 8 && bytes[0] === 0x1a && bytes[1] === 0x45 && bytes[2] === 0xdf && bytes[3] === 0xa3) media = { mime: "video/webm" };
      break;
  }
  if (!media) throw new GenerationFailure(MEDIA_MISMATCH);
  const d = media.dimensions;
  if (d && (d.width < 1 || d.height < 1 || d.width > 32_768 || d.height > 32_768)) throw new GenerationFailure(MEDIA_MISMATCH);
  return media;
}

// ---- templates --------------------------------------------------------------------------

export type TemplateValue = string | number | boolean | undefined;

export function renderGenerationTemplate(value: unknown, variables: Record<string, TemplateValue>, depth = 0): unknown {
  if (depth > 8) throw new GenerationFailure("自定义模板嵌套超过8层");
  if (typeof value === "string" && value.startsWith("$")) {
    if (!Object.prototype.hasOwnProperty.call(variables, value)) throw new GenerationFailure("未知模板变量 " + value.slice(0, 50));
    const replacement = variables[value];
    if (replacement === undefined) throw new GenerationFailure("缺少模板变量 " + value);
    return replacement;
  }
  if (Array.isArray(value)) return value.map((entry) => renderGenerationTemplate(entry, variables, depth + 1));
  if (isPlainObject(value)) {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value)) {
      Object.defineProperty(out, key, {
        value: renderGenerationTemplate(value[key], variables, depth + 1),
        enumerable: true,
        writable: true,
        configurable: true,
      });
    }
    return out;
  }
  return value;
}

export function assetTemplateVariables(request: GenerationItemRequest, reference?: GenerationReference, model?: string): Record<string, TemplateValue> {
  return {
    $model: model ?? request.model,
    $prompt: request.prompt,
    $size: request.size,
    $voice: request.voice,
    $seconds: request.seconds,
    $transparent: request.transparent === true,
    $reference_base64: reference?.content,
    $reference_data_url: reference ? "data:" + reference.mime + ";base64," + reference.content : undefined,
  };
}

function pollingTemplateVariables(request: GenerationItemRequest, model: string): Record<string, TemplateValue> {
  return { $model: model, $prompt: request.prompt, $seconds: request.seconds, $transparent: false };
}

// ---- Bailian checks ---------------------------------------------------------------------

const QWEN_VIDEO_SIZES = ["1280x720", "720x1280", "960x960", "1104x832", "832x1104", "1920x1080", "1080x1920", "1440x1440", "1648x1248", "1248x1648"];

function itemModel(item: GenerationItem): string {
  return item.request.model ?? item.endpoint.models[0] ?? "";
}

export function validateQwenGeneration(request: GenerationItemRequest, endpoint: GenerationEndpoint): void {
  const model = request.model ?? endpoint.models[0] ?? "";
  if (endpoint.shape === "qwen-speech") {
    if (!/^qwen3-tts-(?:instruct-)?flash(?:-\d{4}-\d{2}-\d{2})?$/.test(model)) {
      throw new GenerationFailure("百炼语音适配仅实现 Qwen3-TTS-Flash REST 系列，不冒充 CosyVoice 或音效接口");
    }
    if (!request.path.endsWith(".wav")) throw new GenerationFailure("百炼语音返回 WAV，请使用.wav路径");
    if (request.prompt.length > 600) throw new GenerationFailure("百炼语音文本上限为600字符");
    if (!request.voice && !(endpoint.limits?.voices ?? [])[0]) throw new GenerationFailure("百炼语音须显式配置音色");
  } else if (endpoint.shape === "qwen-video") {
    if (model !== "wan2.6-t2v") throw new GenerationFailure("当前百炼视频适配仅实现 wan2.6-t2v，不猜测其它型号协议");
    if (!request.path.endsWith(".mp4")) throw new GenerationFailure("百炼视频返回 MP4，请使用.mp4路径");
    const s = request.seconds;
    if (typeof s !== "number" || !Number.isInteger(s) || s < 2 || s > 15) {
      throw new GenerationFailure("百炼视频须明确提供2至15秒的整数时长，不采用未审批的计费默认值");
    }
    if (typeof request.size !== "string" || QWEN_VIDEO_SIZES.indexOf(request.size) < 0) throw new GenerationFailure("百炼视频须明确提供受支持的720P或1080P尺寸");
    if (request.voice !== undefined || request.mode !== undefined) throw new GenerationFailure("百炼视频不接受语音音色或音效参数");
  }
}

// ---- adapters ---------------------------------------------------------------------------

const QWEN_MULTIMODAL = "/api/v1/services/aigc/multimodal-generation/generation";
const QWEN_VIDEO = "/api/v1/services/aigc/video-generation/video-synthesis";

function referenceBytes(reference: GenerationReference): Uint8Array {
  return decodeGeneratedBase64(reference.content);
}

function dataUrl(reference: GenerationReference): string {
  return "data:" + reference.mime + ";base64," + reference.content;
}

async function customOutput(item: GenerationItem, key: string, signal: AbortSignal | undefined, variables: Record<string, TemplateValue>): Promise<Uint8Array> {
  const mapping = item.endpoint.custom;
  if (!mapping) throw new GenerationFailure("自定义端点缺少显式映射");
  const body = renderGenerationTemplate(mapping.body, variables);
  const response = await generationRequest(item.endpoint, mapping.route, body, key, signal, mapping.auth);
  return mappedOutput(response, mapping.output, signal, item.endpoint);
}

export async function generateImageBytes(item: GenerationItem, key: string, signal?: AbortSignal, reference?: GenerationReference): Promise<Uint8Array> {
  const { endpoint, request } = item;
  const model = itemModel(item);
  const base64At = async (response: Response, field: string) => decodeGeneratedBase64(responseField(await responseJson(response, signal), field));
  switch (endpoint.shape) {
    case "openai-images": {
      if (reference) {
        const fields: FormField[] = [
          { name: "model", value: model },
          { name: "prompt", value: request.prompt },
          { name: "n", value: "1" },
          { name: "image", value: { bytes: referenceBytes(reference), mime: reference.mime, filename: reference.name ?? "reference" } },
        ];
        if (request.size) fields.push({ name: "size", value: request.size });
        if (request.transparent === true) fields.push({ name: "background", value: "transparent" });
        return base64At(await generationRequest(endpoint, "/images/edits", new MultipartBody(fields), key, signal), "data.0.b64_json");
      }
      const body: Record<string, unknown> = { model, prompt: request.prompt, n: 1 };
      if (request.size) body.size = request.size;
      if (request.transparent === true) body.background = "transparent";
      if (model.startsWith("gpt-image-")) body.output_format = "png";
      else body.response_format = "b64_json";
      return base64At(await generationRequest(endpoint, "/images/generations", body, key, signal), "data.0.b64_json");
    }
    case "gemini-image": {
      const body = { instances: [{ prompt: request.prompt }], parameters: { sampleCount: 1 } };
      const route = "/models/" + encodeURIComponent(model) + ":predict";
      return base64At(await generationRequest(endpoint, route, body, key, signal, "x-goog-api-key"), "predictions.0.bytesBase64Encoded");
    }
    case "qwen-wanx": {
      const content: Record<string, unknown>[] = [];
      if (reference) content.push({ image: dataUrl(reference) });
      content.push({ text: request.prompt });
      const parameters: Record<string, unknown> = { n: 1, enable_interleave: false };
      if (request.size) parameters.size = request.size.replace(/x/g, "*");
      const body = { model, input: { messages: [{ role: "user", content }] }, parameters };
      const value = responseField(await responseJson(await generationRequest(endpoint, QWEN_MULTIMODAL, body, key, signal), signal), "output.choices.0.message.content.0.image");
      return downloadGeneratedOutput(value, signal, endpoint);
    }
    case "volc-visual": {
      const body: Record<string, unknown> = { model, prompt: request.prompt, response_format: "b64_json", stream: false };
      if (request.size) body.size = request.size;
      if (reference) body.image = dataUrl(reference);
      return base64At(await generationRequest(endpoint, "/images/generations", body, key, signal), "data.0.b64_json");
    }
    case "custom":
      return customOutput(item, key, signal, assetTemplateVariables(request, reference, model));
    default:
      throw new GenerationFailure("图像请求形态未实现；不会落占位文件");
  }
}

export async function generateAudioBytes(item: GenerationItem, key: string, signal?: AbortSignal): Promise<Uint8Array> {
  const { endpoint, request } = item;
  const model = itemModel(item);
  if (endpoint.shape === "custom") return customOutput(item, key, signal, assetTemplateVariables(request, undefined, model));
  if (item.kind !== "audio-speech" || request.mode === "sfx") throw new GenerationFailure("该端点不支持请求的音频模式；语音不能代替音效");
  const voice = request.voice ?? (endpoint.limits?.voices ?? [])[0];
  if (endpoint.shape === "openai-speech") {
    const body = { model, input: request.prompt, voice: voice ?? "alloy", response_format: request.path.endsWith(".wav") ? "wav" : "mp3" };
    return boundedResponseBytes(await generationRequest(endpoint, "/audio/speech", body, key, signal), MAX_GENERATED_BYTES, signal);
  }
  if (endpoint.shape === "qwen-speech") {
    const body = { model, input: { text: request.prompt, voice, language_type: "Auto" } };
    const value = responseField(await responseJson(await generationRequest(endpoint, QWEN_MULTIMODAL, body, key, signal), signal), "output.audio.url");
    return downloadGeneratedOutput(value, signal, endpoint);
  }
  throw new GenerationFailure("该端点不支持请求的音频模式；语音不能代替音效");
}

export interface VideoMapping {
  route: string;
  auth: GenerationAuth;
  output: GenerationOutputMapping;
  polling?: GenerationPolling;
}

export function generationVideoMapping(endpoint: GenerationEndpoint): VideoMapping | undefined {
  if (endpoint.shape === "qwen-video") {
    return {
      route: QWEN_VIDEO,
      auth: "bearer",
      output: { encoding: "url", field: "output.video_url" },
      polling: {
        taskIdField: "output.task_id",
        route: "/api/v1/tasks/$task_id",
        statusField: "output.task_status",
        pending: ["PENDING", "RUNNING"],
        succeeded: ["SUCCEEDED"],
        failed: ["FAILED", "CANCELED", "UNKNOWN"],
        intervalMs: 15_000,
        maxPolls: 9,
      },
    };
  }
  const custom = endpoint.custom;
  if (!custom) return undefined;
  const mapping: VideoMapping = { route: custom.route, auth: custom.auth, output: custom.output };
  if (custom.polling) mapping.polling = custom.polling;
  return mapping;
}

export async function generateVideoBytes(item: GenerationItem, key: string, signal?: AbortSignal): Promise<Uint8Array> {
  const { endpoint, request } = item;
  if (endpoint.shape !== "qwen-video" && endpoint.shape !== "custom") throw new GenerationFailure("视频需要显式配置请求与产物映射；没有猜测供应商协议");
  const mapping = generationVideoMapping(endpoint);
  if (!mapping) throw new GenerationFailure("自定义端点缺少显式映射");
  const model = itemModel(item);
  if (!mapping.polling) return customOutput(item, key, signal, assetTemplateVariables(request, undefined, model));
  let body: unknown;
  if (endpoint.shape === "qwen-video") {
    body = {
      model,
      input: { prompt: request.prompt },
      parameters: { size: (request.size ?? "").replace(/x/g, "*"), duration: request.seconds, prompt_extend: false, watermark: true },
    };
  } else {
    body = renderGenerationTemplate(endpoint.custom!.body, pollingTemplateVariables(request, model));
  }
  const response = await generationRequest(endpoint, mapping.route, body, key, signal, mapping.auth);
  return pollGeneratedVideo(response, endpoint, key, signal);
}

const TASK_ID = /^[a-zA-Z0-9][a-zA-Z0-9_-]*$/;
const BILLING_NOTICE =
  "已发送的创建请求可能计费。未重复创建，未发送远端取消请求；本地停止不代表供应商任务已停止，请核对供应商任务与账单。";

export async function pollGeneratedVideo(response: Response, endpoint: GenerationEndpoint, key: string, signal?: AbortSignal): Promise<Uint8Array> {
  const mapping = generationVideoMapping(endpoint);
  let taskId: string | undefined;
  try {
    if (!mapping || !mapping.polling) throw new GenerationFailure("异步视频轮询失败");
    const polling = mapping.polling;
    const created = await responseJson(response, signal, MAX_ASYNC_RESPONSE_BYTES, "异步创建响应不是有效JSON；正文未写入日志");
    const id = responseField(created, polling.taskIdField);
    if (typeof id !== "string" || id.length > MAX_TASK_ID || !TASK_ID.test(id)) {
      throw new GenerationFailure("异步任务ID无效；只允许有界字母、数字、下划线和连字符，不访问响应中任意URL");
    }
    taskId = id;
    const url = endpoint.baseUrl + polling.route.replace("$task_id", id);
    for (let poll = 0; poll < polling.maxPolls; poll++) {
      if (poll > 0) await waitForRetry(polling.intervalMs, signal, generationEnv().clock);
      const init: RequestInit = { method: "GET", headers: authHeaders(mapping.auth, key), redirect: "error" };
      if (endpoint.shape === "qwen-video") (init.headers as Record<string, string>)["X-DashScope-Async"] = "enable";
      if (signal) init.signal = signal;
      const answer = await generationEnv().fetch(url, init, { replay: false, binary: true, timeoutMs: 30_000 });
      const value = await responseJson(answer, signal, MAX_ASYNC_RESPONSE_BYTES);
      const status = responseField(value, polling.statusField);
      if (typeof status !== "string") throw new GenerationFailure("轮询响应缺少已声明的字符串状态，停止轮询");
      if (polling.succeeded.indexOf(status) >= 0) {
        const output = responseField(value, mapping.output.field ?? "");
        return mapping.output.encoding === "base64" ? decodeGeneratedBase64(output) : await downloadGeneratedOutput(output, signal, endpoint);
      }
      if (polling.failed.indexOf(status) >= 0) throw new GenerationFailure("异步任务返回失败状态 " + status);
      if (polling.pending.indexOf(status) < 0) throw new GenerationFailure("轮询响应返回未声明状态，不猜测成功或无限等待");
    }
    throw new GenerationFailure("异步任务达到已审批轮询次数上限");
  } catch (error) {
    const reason = signal?.aborted
      ? "本地等待已取消或超时"
      : error instanceof Error && error.message
        ? error.message
        : "异步视频轮询失败";
    const wrapped = new GenerationFailure(
      reason + "；" + (taskId !== undefined ? "远端任务ID " + taskId + "；" : "任务ID未取得；") + BILLING_NOTICE,
      error instanceof GenerationFailure ? error.retryAfter : undefined,
    );
    throw wrapped;
  }
}

export const TRANSCRIPTION_AUDIO_MIME = AUDIO_MIME;
