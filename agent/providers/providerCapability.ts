// What a failover target can serve: the needs of a request (raw audio, images, tools,
// token estimate) against what is known of the model from its name and from the
// declarations in the provider settings (model discovery's, then the user's). Also the
// audio attachment check shared by chat, transcription and media generation: only a
// canonical base64 text of a file whose header fits its declared format passes.

import { estimateConversationTokens } from "../loop/contextWindow";
import type { ChatBindings, ChatMessage, ChatToolDefinition } from "./chatBindings";
import { getEffectiveProtocol, getProviderOverride } from "./providerConfig";

export const CHARS_PER_TOKEN = 4;

export interface RequestNeeds {
  audio: boolean;
  vision: boolean;
  tools: boolean;
  estimatedTokens: number;
}

export interface ModelCapabilities {
  vision?: boolean;
  audioInput?: boolean;
  tools?: boolean;
  contextTokens?: number;
}

export interface CapabilityTarget {
  providerId: string;
  model: string;
}

type SettingsAccess = Pick<ChatBindings, "getProviderOverride" | "getEffectiveProtocol">;

const STORED_SETTINGS: SettingsAccess = { getProviderOverride, getEffectiveProtocol };

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function hasPart(messages: readonly ChatMessage[], type: string): boolean {
  return messages.some((m) => Array.isArray(m.content) && m.content.some((p) => !!p && p.type === type));
}

function contentText(content: ChatMessage["content"]): string {
  if (typeof content === "string") return content;
  return content
    .map((p) => (p.type === "text" ? p.text : p.type === "input_audio" ? "[音频附件：原始音频不在文本摘要中]" : "[图片附件]"))
    .join("\n");
}

// The conversation's token estimate: ceil(characters / 4), at least 1, plus 1,024 per
// image, plus the tool exchange's JSON at 4 characters a token, plus 4 per message.

export { estimateConversationTokens };

export function describeRequestNeeds(messages: readonly ChatMessage[], tools: readonly ChatToolDefinition[] = []): RequestNeeds {
  let estimatedTokens = estimateConversationTokens(messages);
  if (tools.length > 0) estimatedTokens += Math.ceil(JSON.stringify(tools).length / CHARS_PER_TOKEN);
  return {
    audio: hasPart(messages, "input_audio"),
    vision: hasPart(messages, "image_url"),
    tools: tools.length > 0 || messages.some((m) => Array.isArray(m.toolExchange) && m.toolExchange.length > 0),
    estimatedTokens,
  };
}

// "vl" or "vision" as a whole word of the model name, words being split by "-" and "_".
export const VISION_MODEL_NAME = /(?:^|[-_])(?:vl|vision)(?:$|[-_])/i;

function declarationOf(table: unknown, model: string): Record<string, unknown> | undefined {
  if (!isPlainObject(table) || !Object.prototype.hasOwnProperty.call(table, model)) return undefined;
  const entry = table[model];
  return isPlainObject(entry) ? entry : undefined;
}

function applyDeclaration(into: ModelCapabilities, entry: Record<string, unknown> | undefined): void {
  if (!entry) return;
  if (typeof entry.vision === "boolean") into.vision = entry.vision;
  if (typeof entry.audioInput === "boolean") into.audioInput = entry.audioInput;
  if (typeof entry.tools === "boolean") into.tools = entry.tools;
  const context = entry.contextTokens;
  if (typeof context === "number" && Number.isSafeInteger(context) && context > 0) into.contextTokens = context;
}

export function getModelCapabilities(target: CapabilityTarget, settings: SettingsAccess = STORED_SETTINGS): ModelCapabilities {
  const out: ModelCapabilities = {};
  if (VISION_MODEL_NAME.test(target.model)) out.vision = true;
  const override = settings.getProviderOverride(target.providerId);
  applyDeclaration(out, declarationOf(override.catalogCapabilities, target.model));
  applyDeclaration(out, declarationOf(override.modelCapabilities, target.model));
  return out;
}

export function supportsDirectAudio(target: CapabilityTarget, settings: SettingsAccess = STORED_SETTINGS): boolean {
  return settings.getEffectiveProtocol(target.providerId) === "openai" && getModelCapabilities(target, settings).audioInput === true;
}

export function capabilityMismatch(target: CapabilityTarget, needs: RequestNeeds, settings: SettingsAccess = STORED_SETTINGS): string | undefined {
  const caps = getModelCapabilities(target, settings);
  const reasons: string[] = [];
  if (needs.audio && !supportsDirectAudio(target, settings)) reasons.push("未明确支持音频输入或当前协议未接入音频；请先通过 ASR 转写");
  if (needs.vision && caps.vision === false) reasons.push("明确不支持图片输入");
  if (needs.tools && caps.tools === false) reasons.push("明确不支持工具调用");
  if (caps.contextTokens !== undefined && caps.contextTokens < needs.estimatedTokens) {
    reasons.push("上下文窗口 " + caps.contextTokens + " Token 小于本次输入估算 " + needs.estimatedTokens + " Token");
  }
  return reasons.length > 0 ? reasons.join("；") : undefined;
}

export function declaredCapabilityMismatch(
  target: CapabilityTarget,
  needs: RequestNeeds,
  settings: SettingsAccess = STORED_SETTINGS,
): string | undefined {
  const caps = getModelCapabilities(target, settings);
  if (needs.tools && caps.tools !== true) return "未明确支持工具调用";
  if (needs.vision && caps.vision !== true) return "未明确支持图片输入";
  if (!Number.isFinite(needs.estimatedTokens) || needs.estimatedTokens < 0 || caps.contextTokens === undefined) return "上下文能力不明确";
  return capabilityMismatch(target, needs, settings);
}

// ---------------------------------------------------------------------------------------
// Audio attachments

export const AUDIO_FORMATS = ["mp3", "wav", "m4a", "ogg"] as const;
export type AudioFormat = (typeof AUDIO_FORMATS)[number];
export const AUDIO_MIME: Record<AudioFormat, string> = {
  mp3: "audio/mpeg",
  wav: "audio/wav",
  m4a: "audio/mp4",
  ogg: "audio/ogg",
};

export interface AudioAttachment {
  kind: string;
  mime: string;
  content: string;
  size: number;
}

const MAX_AUDIO_BYTES = 26_214_400;
const MAX_AUDIO_BASE64_CHARS = Math.ceil(MAX_AUDIO_BYTES / 3) * 4;
const BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const BASE64_TEXT = /^[A-Za-z0-9+/]*={0,2}$/;

const MSG_AUDIO_FORMAT = "音频必须为 mp3/wav/m4a/ogg";
const MSG_AUDIO_SIZE = "音频必须非空且不超过25 MiB";
const MSG_AUDIO_BASE64 = "音频 base64 无效或超限";
const MSG_AUDIO_CANONICAL = "音频 base64 不是规范编码或与字节数不符";
const MSG_AUDIO_HEADER = "音频文件头与声明格式不符；未发送";

function decodeBase64(text: string): Uint8Array {
  const clean = text.replace(/=+$/, "");
  const out = new Uint8Array(Math.floor((clean.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let index = 0;
  for (let i = 0; i < clean.length; i++) {
    value = ((value << 6) | BASE64.indexOf(clean.charAt(i))) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[index++] = (value >> bits) & 0xff;
    }
  }
  return out.subarray(0, index);
}

function encodeBase64(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const a = bytes[i] as number;
    const b = i + 1 < bytes.length ? (bytes[i + 1] as number) : 0;
    const c = i + 2 < bytes.length ? (bytes[i + 2] as number) : 0;
    const n = (a << 16) | (b << 8) | c;
    out += BASE64.charAt((n >> 18) & 63) + BASE64.charAt((n >> 12) & 63);
    out += i + 1 < bytes.length ? BASE64.charAt((n >> 6) & 63) : "=";
    out += i + 2 < bytes.length ? BASE64.charAt(n & 63) : "=";
  }
  return out;
}

function startsWith(bytes: Uint8Array, text: string, at = 0): boolean {
  if (bytes.length < at + text.length) return false;
  for (let i = 0; i < text.length; i++) if (bytes[at + i] !== text.charCodeAt(i)) return false;
  return true;
}

function headerFits(format: AudioFormat, head: Uint8Array, size: number): boolean {
  switch (format) {
    case "wav":
      return size >= 44 && startsWith(head, "RIFF") && startsWith(head, "WAVE", 8);
    case "mp3":
      return size > 10 && (startsWith(head, "ID3") || (head[0] === 255 && ((head[1] ?? 0) & 0xe0) === 0xe0));
    case "ogg":
      return startsWith(head, "OggS");
    case "m4a":
      return size > 16 && startsWith(head, "ftyp", 4);
  }
}

export function validateAudioAttachment(attachment: AudioAttachment): AudioFormat {
  const format = AUDIO_FORMATS.find((f) => AUDIO_MIME[f] === attachment.mime);
  if (attachment.kind !== "audio" || !format) throw new Error(MSG_AUDIO_FORMAT);
  const size = attachment.size;
  if (!Number.isSafeInteger(size) || size < 1 || size > MAX_AUDIO_BYTES) throw new Error(MSG_AUDIO_SIZE);
  const content = attachment.content;
  if (typeof content !== "string" || content.length === 0 || content.length > MAX_AUDIO_BASE64_CHARS || content.length % 4 !== 0 || !BASE64_TEXT.test(content)) {
    throw new Error(MSG_AUDIO_BASE64);
  }
  const padding = content.endsWith("==") ? 2 : content.endsWith("=") ? 1 : 0;
  const tail = content.slice(-4);
  if ((content.length / 4) * 3 - padding !== size || encodeBase64(decodeBase64(tail)) !== tail) throw new Error(MSG_AUDIO_CANONICAL);
  if (!headerFits(format, decodeBase64(content.slice(0, 64)), size)) throw new Error(MSG_AUDIO_HEADER);
  return format;
}

export function audioAttachmentBytes(attachment: AudioAttachment): Uint8Array {
  validateAudioAttachment(attachment);
  return decodeBase64(attachment.content);
}
