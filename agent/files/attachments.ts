// The engine's side of attachments: the records the native attachment commands answer,
// the workspace attachment reader, and the check of one message's whole attachment set
// before anything reaches a model. An invalid attachment fails the whole set; none is
// ever dropped silently.
import { invokeNative } from "../native/invoke";
import { validateAudioAttachment } from "../providers/providerCapability";

export type AttachmentKind = "text" | "image" | "audio";

export interface AttachmentContent {
  name: string;
  path: string;
  kind: AttachmentKind;
  mime: string;
  size: number;
  content: string;
}

export interface VideoFrame {
  content: string;
  mime: string;
  size: number;
  timestampMs: number;
  frameIndex: number;
}

export interface VideoAudioTrack extends Omit<AttachmentContent, "kind"> {
  kind: "audio";
  transcriptionOnly: boolean;
  notice: string;
  audio?: unknown;
}

export interface VideoAttachment {
  name: string;
  path: string;
  kind: "video";
  mime: string;
  size: number;
  content: string;
  frames: VideoFrame[];
  durationMs: number;
  totalFrames: number;
  notice: string;
  audio?: VideoAudioTrack;
}

export type AttachmentItem = AttachmentContent | VideoAttachment;

export const MAX_ATTACHMENTS = 12;
export const MAX_VIDEO_SOURCE_BYTES = 104_857_600;
export const MAX_VIDEO_FRAMES = 8;
export const MAX_VIDEO_FRAME_BYTES = 2_097_152;
export const MAX_ATTACHMENT_TOTAL_BYTES = 41_943_040;
const MAX_FRAME_BASE64_CHARS = 4 * Math.ceil(MAX_VIDEO_FRAME_BYTES / 3);
const BASE64_TEXT = /^[A-Za-z0-9+/]*={0,2}$/;

export async function readWorkspaceAttachment(path: string, workspacePath: string): Promise<AttachmentContent> {
  return invokeNative<AttachmentContent>("read_workspace_attachment", { path, workspacePath });
}

// UTF-8 byte length without relying on TextEncoder (the script host may lack it).
function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

const isFiniteNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The bytes a video contributes to the total: its frames, notice and audio track (the
// source file itself is never sent).
function videoBytes(video: VideoAttachment): number {
  if (video.size > MAX_VIDEO_SOURCE_BYTES) throw new Error("视频原文件不能超过100 MiB");
  const frames = video.frames;
  if (
    !Array.isArray(frames) ||
    frames.length === 0 ||
    frames.length > MAX_VIDEO_FRAMES ||
    typeof video.notice !== "string" ||
    video.notice.length === 0 ||
    !isFiniteNumber(video.durationMs) ||
    !(video.durationMs > 0) ||
    !Number.isSafeInteger(video.totalFrames) ||
    video.totalFrames < frames.length
  ) {
    throw new Error("视频抽帧结果不完整，缺少帧、时长或省略说明");
  }
  for (const frame of frames) {
    if (
      !frame ||
      frame.mime !== "image/jpeg" ||
      !Number.isSafeInteger(frame.size) ||
      frame.size < 1 ||
      frame.size > MAX_VIDEO_FRAME_BYTES ||
      !isFiniteNumber(frame.timestampMs) ||
      frame.timestampMs < 0 ||
      !Number.isSafeInteger(frame.frameIndex) ||
      frame.frameIndex < 0 ||
      frame.frameIndex > video.totalFrames - 1
    ) {
      throw new Error("视频关键帧无效或超过大小上限");
    }
  }
  for (let i = 1; i < frames.length; i++) {
    const previous = frames[i - 1] as VideoFrame;
    const frame = frames[i] as VideoFrame;
    if (frame.frameIndex <= previous.frameIndex || frame.timestampMs < previous.timestampMs) {
      throw new Error("视频关键帧顺序无效");
    }
  }
  let total = 0;
  for (const frame of frames) {
    const content = frame.content;
    if (
      typeof content !== "string" ||
      content.length > MAX_FRAME_BASE64_CHARS ||
      content.length % 4 !== 0 ||
      !BASE64_TEXT.test(content)
    ) {
      throw new Error("视频关键帧内容与字节数不符");
    }
    const padding = content.endsWith("==") ? 2 : content.endsWith("=") ? 1 : 0;
    if ((content.length / 4) * 3 - padding !== frame.size) throw new Error("视频关键帧内容与字节数不符");
    total += frame.size;
  }
  if ((frames[0] as VideoFrame).frameIndex !== 0 || (frames[frames.length - 1] as VideoFrame).frameIndex !== video.totalFrames - 1) {
    throw new Error("视频抽帧必须保留首尾帧");
  }
  total += utf8Length(video.notice);
  if (video.audio !== undefined) {
    const audio = video.audio;
    validateAudioAttachment(audio);
    if (audio.transcriptionOnly !== true || (audio as { audio?: unknown }).audio !== undefined) {
      throw new Error("视频音轨只允许独立ASR转写，不得嵌套或直接发送");
    }
    total += audio.size;
  }
  return total;
}

// Throws the first limit the set breaks; returns nothing when every item may be sent.
export function validateAttachments(attachments: readonly AttachmentItem[]): void {
  if (attachments.length > MAX_ATTACHMENTS) throw new Error("附件数量不能超过12个");
  let total = 0;
  for (const item of attachments) {
    const kind = (item as { kind?: unknown }).kind;
    if (kind !== "text" && kind !== "image" && kind !== "video" && kind !== "audio") {
      throw new Error("附件类型无效；不会静默丢弃附件");
    }
    if (!Number.isSafeInteger(item.size) || item.size < 0) throw new Error("附件大小无效");
    if (item.kind === "video") {
      total += videoBytes(item);
      continue;
    }
    if (item.kind === "audio") validateAudioAttachment(item);
    total += item.size;
  }
  if (total > MAX_ATTACHMENT_TOTAL_BYTES) {
    throw new Error("附件总大小不能超过40 MiB（含文本、文档、图片、音频及视频抽帧；视频原文件不发送）");
  }
}
