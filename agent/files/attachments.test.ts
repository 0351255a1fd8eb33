import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import {
  readWorkspaceAttachment,
  validateAttachments,
  type AttachmentContent,
  type AttachmentItem,
  type VideoAttachment,
  type VideoFrame,
} from "./attachments";

afterEach(() => setInvokeBackend(undefined));

const b64 = (bytes: number): string => Buffer.alloc(bytes, 7).toString("base64");

function frame(frameIndex: number, timestampMs: number, size = 3): VideoFrame {
  return { content: b64(size), mime: "image/jpeg", size, timestampMs, frameIndex };
}

function video(patch: Partial<VideoAttachment> = {}): VideoAttachment {
  return {
    name: "v.mp4", path: "/w/v.mp4", kind: "video", mime: "video/mp4", size: 100, content: "",
    frames: [frame(0, 0), frame(5, 500), frame(9, 900)], durationMs: 1000, totalFrames: 10, notice: "说明", ...patch,
  };
}

const WAV = (() => {
  const bytes = Buffer.alloc(48);
  bytes.write("RIFF", 0);
  bytes.write("WAVE", 8);
  return bytes;
})();

function audio(extra: Record<string, unknown> = {}) {
  return { name: "v.mp4.audio.wav", path: "/w/v.mp4#audio:0", kind: "audio" as const, mime: "audio/wav", size: WAV.length,
    content: WAV.toString("base64"), transcriptionOnly: true, notice: "n", ...extra };
}

const text = (size: number): AttachmentContent => ({ name: "a.txt", path: "/a.txt", kind: "text", mime: "text/plain", size, content: "" });

function failure(items: unknown[]): string {
  try {
    validateAttachments(items as AttachmentItem[]);
    return "ok";
  } catch (error) {
    return (error as Error).message;
  }
}

test("validateAttachments: the first broken limit of the set", () => {
  const cases: Array<[string, unknown[], string]> = [
    ["13 items, checked before any item", Array.from({ length: 13 }, () => ({ kind: "bogus" })), "附件数量不能超过12个"],
    ["unknown kind", [text(1), { ...text(1), kind: "pdf" }], "附件类型无效；不会静默丢弃附件"],
    ["fractional size", [{ ...text(1), size: 1.5 }], "附件大小无效"],
    ["negative size", [{ ...text(1), size: -1 }], "附件大小无效"],
    ["bad audio", [{ ...text(1), kind: "audio", mime: "audio/flac" }], "音频必须为 mp3/wav/m4a/ogg"],
    ["large source", [video({ size: 104_857_601 })], "视频原文件不能超过100 MiB"],
    ["no frames", [video({ frames: [] })], "视频抽帧结果不完整，缺少帧、时长或省略说明"],
    ["nine frames", [video({ frames: Array.from({ length: 9 }, (_, i) => frame(i, i)), totalFrames: 9 })], "视频抽帧结果不完整，缺少帧、时长或省略说明"],
    ["empty notice", [video({ notice: "" })], "视频抽帧结果不完整，缺少帧、时长或省略说明"],
    ["zero duration", [video({ durationMs: 0 })], "视频抽帧结果不完整，缺少帧、时长或省略说明"],
    ["fewer total frames than frames", [video({ totalFrames: 2 })], "视频抽帧结果不完整，缺少帧、时长或省略说明"],
    ["png frame", [video({ frames: [frame(0, 0), { ...frame(9, 9), mime: "image/png" }] })], "视频关键帧无效或超过大小上限"],
    ["frame over 2 MiB", [video({ frames: [frame(0, 0), frame(9, 9, 2_097_153)] })], "视频关键帧无效或超过大小上限"],
    ["index past the end", [video({ frames: [frame(0, 0), frame(10, 9)] })], "视频关键帧无效或超过大小上限"],
    ["index not increasing", [video({ frames: [frame(0, 0), frame(0, 1), frame(9, 9)] })], "视频关键帧顺序无效"],
    ["time going back", [video({ frames: [frame(0, 5), frame(9, 4)] })], "视频关键帧顺序无效"],
    ["content of another size", [video({ frames: [frame(0, 0), { ...frame(9, 9), size: 4 }] })], "视频关键帧内容与字节数不符"],
    ["content not base64", [video({ frames: [frame(0, 0), { ...frame(9, 9), content: "!!!!" }] })], "视频关键帧内容与字节数不符"],
    ["last frame missing", [video({ frames: [frame(0, 0), frame(5, 5)] })], "视频抽帧必须保留首尾帧"],
    ["first frame missing", [video({ frames: [frame(1, 0), frame(9, 5)] })], "视频抽帧必须保留首尾帧"],
    ["audio not for transcription", [video({ audio: audio({ transcriptionOnly: false }) })], "视频音轨只允许独立ASR转写，不得嵌套或直接发送"],
    ["nested audio", [video({ audio: audio({ audio: audio() }) })], "视频音轨只允许独立ASR转写，不得嵌套或直接发送"],
    ["equal timestamps pass", [video({ frames: [frame(0, 0), frame(1, 0), frame(9, 0)] })], "ok"],
    ["a valid track passes", [video({ audio: audio() })], "ok"],
    ["12 items pass", Array.from({ length: 12 }, () => text(1)), "ok"],
  ];
  for (const [name, items, expected] of cases) assert.equal(failure(items), expected, name);
});

test("validateAttachments: the 40 MiB total counts frames, notices and tracks, not video sources", () => {
  const total = 41_943_040;
  // A 100 MiB source with small frames fits beside 40 MiB less its frames and notice.
  const v = video({ size: 104_857_600 });
  const videoShare = 9 + Buffer.byteLength("说明");
  assert.equal(failure([v, text(total - videoShare)]), "ok");
  assert.equal(
    failure([v, text(total - videoShare + 1)]),
    "附件总大小不能超过40 MiB（含文本、文档、图片、音频及视频抽帧；视频原文件不发送）",
  );
  const withTrack = video({ audio: audio() });
  assert.equal(failure([withTrack, text(total - videoShare - WAV.length + 1)]).startsWith("附件总大小"), true);
});

test("readWorkspaceAttachment sends path and workspacePath and returns the record", async () => {
  const record = { name: "a.png", path: "/w/a.png", kind: "image", mime: "image/png", size: 3, content: "AAAA" };
  const calls: Array<[string, unknown]> = [];
  setInvokeBackend(async (command, args) => {
    calls.push([command, args]);
    return record;
  });
  assert.deepEqual(await readWorkspaceAttachment("a.png", "/w"), record);
  assert.deepEqual(calls, [["read_workspace_attachment", { path: "a.png", workspacePath: "/w" }]]);
});
