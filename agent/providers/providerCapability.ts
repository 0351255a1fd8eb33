// The audio attachment check shared by chat, transcription and media generation: only
// a canonical base64 encoding of a file whose header fits its declared format passes.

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
const BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

function decodeBase64(text: string): Uint8Array {
  const clean = text.replace(/=+$/, "");
  const out = new Uint8Array(Math.floor((clean.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let index = 0;
  for (let i = 0; i < clean.length; i++) {
    value = (value << 6) | BASE64_ALPHABET.indexOf(clean[i]!);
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
    const a = bytes[i]!;
    const b = i + 1 < bytes.length ? bytes[i + 1]! : 0;
    const c = i + 2 < bytes.length ? bytes[i + 2]! : 0;
    const n = (a << 16) | (b << 8) | c;
    out += BASE64_ALPHABET[(n >> 18) & 63]! + BASE64_ALPHABET[(n >> 12) & 63]!;
    out += i + 1 < bytes.length ? BASE64_ALPHABET[(n >> 6) & 63]! : "=";
    out += i + 2 < bytes.length ? BASE64_ALPHABET[n & 63]! : "=";
  }
  return out;
}

function startsWithText(bytes: Uint8Array, offset: number, text: string): boolean {
  for (let i = 0; i < text.length; i++) if (bytes[offset + i] !== text.charCodeAt(i)) return false;
  return true;
}

export function validateAudioAttachment(attachment: AudioAttachment): AudioFormat {
  const format = AUDIO_FORMATS.find((f) => AUDIO_MIME[f] === attachment.mime);
  if (attachment.kind !== "audio" || !format) throw new Error("音频必须为 mp3/wav/m4a/ogg");
  const size = attachment.size;
  if (!Number.isSafeInteger(size) || size < 1 || size > MAX_AUDIO_BYTES) throw new Error("音频必须非空且不超过25 MiB");
  const content = attachment.content;
  if (
    typeof content !== "string" ||
    content.length === 0 ||
    content.length > MAX_AUDIO_BASE64_CHARS ||
    content.length % 4 !== 0 ||
    !/^[A-Za-z0-9+/]*={0,2}$/.test(content)
  ) {
    throw new Error("音频 base64 无效或超限");
  }
  const padding = content.endsWith("==") ? 2 : content.endsWith("=") ? 1 : 0;
  const decodedLength = (content.length / 4) * 3 - padding;
  const tail = content.slice(-4);
  if (decodedLength !== size || encodeBase64(decodeBase64(tail)) !== tail) {
    throw new Error("音频 base64 不是规范编码或与字节数不符");
  }
  const head = decodeBase64(content.slice(0, 64));
  const fits =
    format === "wav"
      ? size >= 44 && startsWithText(head, 0, "RIFF") && startsWithText(head, 8, "WAVE")
      : format === "mp3"
        ? size > 10 && (startsWithText(head, 0, "ID3") || (head[0] === 0xff && (head[1]! & 0xe0) === 0xe0))
        : format === "ogg"
          ? startsWithText(head, 0, "OggS")
          : size > 16 && startsWithText(head, 4, "ftyp");
  if (!fits) throw new Error("音频文件头与声明格式不符；未发送");
  return format;
}

export function audioAttachmentBytes(attachment: AudioAttachment): Uint8Array {
  validateAudioAttachment(attachment);
  return decodeBase64(attachment.content);
}
