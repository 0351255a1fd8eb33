// Attachments and videos end to end: the video-read entry of the program with real
// ffmpeg-made clips, and the desktop attachment commands through qv-probe, compared as
// whole reply lines where the answer is small.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { probe, quelvarin, runProgram, scratch, isolatedEnv } from "./helpers.mjs";

function ffmpeg(cwd, args) {
  const res = spawnSync("ffmpeg", ["-v", "error", "-y", ...args], { cwd, encoding: "utf8" });
  assert.equal(res.status, 0, res.stderr);
}

function videoRead(ws, request, args = ["--workspace", ws]) {
  const res = quelvarin(["video-read", ...args], { input: request });
  return { status: res.status, line: res.stdout, reply: JSON.parse(res.stdout) };
}

const ws = scratch("qv-video-");
ffmpeg(ws, ["-f", "lavfi", "-i", "testsrc=duration=4:rate=25", "clip.mp4"]);
ffmpeg(ws, ["-f", "lavfi", "-i", "testsrc=duration=1:rate=10", "-f", "lavfi", "-i", "sine=duration=1", "-shortest", "voiced.mp4"]);

test("video-read picks evenly spaced key frames and keys its answer in byte order", () => {
  const { status, line, reply } = videoRead(ws, '{"path":"clip.mp4","includeAudio":false}');
  assert.equal(status, 0, line);
  assert.equal(reply.success, true);
  const v = reply.data;
  assert.deepEqual(v.frames.map((f) => f.frameIndex), [0, 14, 28, 42, 57, 71, 85, 99]);
  assert.equal(v.totalFrames, 100);
  assert.equal(v.durationMs, 4000);
  assert.equal(v.kind, "video");
  assert.equal(v.mime, "video/mp4");
  assert.equal(v.content, "");
  assert.equal(v.path, path.join(ws, "clip.mp4"));
  assert.equal(v.size, fs.statSync(path.join(ws, "clip.mp4")).size);
  assert.equal(
    v.notice,
    "这是从 4.000 秒视频均匀抽取的 8 帧（原视频 100 帧，省略 92 帧，含首尾；选取最接近均匀时刻的独立帧）。帧间发生的变化不可见；图片缩放至最长边1024像素；音轨未转写、未发送。",
  );
  for (const f of v.frames) {
    const jpeg = Buffer.from(f.content, "base64");
    assert.equal(jpeg.length, f.size);
    assert.deepEqual([jpeg[0], jpeg[1], jpeg[jpeg.length - 2], jpeg[jpeg.length - 1]], [0xff, 0xd8, 0xff, 0xd9]);
    assert.equal(f.mime, "image/jpeg");
  }
  assert.ok(Math.abs(v.frames[1].timestampMs - 560) < 1e-6);
  assert.equal("audio" in v, false);
  assert.ok(line.startsWith('{"data":{"content":"","durationMs":4000'), line.slice(0, 80));
  assert.match(line, /"frames":\[\{"content":"[^"]+","frameIndex":0,"mime":"image\/jpeg","size":\d+,"timestampMs":0\.0\}/);
  assert.ok(line.endsWith('"success":true}\n'));
});

test("video-read extracts the first audio track only on request", () => {
  const { status, reply } = videoRead(ws, '{"includeAudio":true,"path":"voiced.mp4"}');
  assert.equal(status, 0, JSON.stringify(reply).slice(0, 300));
  const { audio, notice } = reply.data;
  assert.equal(Object.keys(reply.data)[0], "audio");
  assert.deepEqual(Object.keys(audio), ["content", "kind", "mime", "name", "notice", "path", "size", "transcriptionOnly"]);
  assert.equal(audio.name, "voiced.mp4.audio.wav");
  assert.equal(audio.path, path.join(ws, "voiced.mp4") + "#audio:0");
  assert.equal(audio.transcriptionOnly, true);
  const wav = Buffer.from(audio.content, "base64");
  assert.equal(wav.length, audio.size);
  assert.equal(wav.subarray(0, 4).toString(), "RIFF");
  assert.equal(wav.subarray(8, 12).toString(), "WAVE");
  assert.ok(notice.endsWith("第一条音轨已在本机提取，待逐次批准ASR转写；其余音轨未处理，不代表音色、音乐或环境声理解。"));

  const silent = videoRead(ws, '{"path":"clip.mp4","includeAudio":true}');
  assert.equal(silent.status, 2);
  assert.equal(silent.reply.success, false);
  assert.ok(silent.reply.error.startsWith("音轨提取失败；视频可能没有音轨。未返回部分附件、未外发："), silent.reply.error);
});

test("video-read refusals", () => {
  const cases = [
    { request: "x".repeat(4097), error: "视频读取请求超过4096字节" },
    { request: '{"path":"clip.mp4","includeAudio":false}'.padEnd(4096, " "), ok: true },
    { request: '{"path":"clip.mp4"}', error: "视频读取请求无效" },
    { request: '{"path":"clip.mp4","includeAudio":"no"}', error: "视频读取请求无效" },
    { request: '{"path":"clip.mp4","path":"clip.mp4","includeAudio":false}', error: "视频读取请求无效" },
    { request: '{"path":"clip.mp4","includeAudio":false,"x":1}', error: "视频读取请求无效" },
    { request: '{"path":"../outside.mp4","includeAudio":false}', error: "拒绝访问工作区外的路径" },
    { request: '{"path":"none.webm","includeAudio":false}', error: "路径不存在或无法访问：No such file or directory" },
    { args: ["--workspace", "relative/dir"], request: "{}", error: "视频读取需要绝对工作区目录" },
    { args: ["--workspace"], request: "{}", error: "视频读取必须明确指定 --workspace <绝对目录>，此入口只读" },
    { args: ["--workspace", ws, "--allow-write"], request: "{}", error: "视频读取必须明确指定 --workspace <绝对目录>，此入口只读" },
    { args: ["--workspace", path.join(ws, "clip.mp4")], request: "{}", error: "工作区必须是目录" },
  ];
  for (const c of cases) {
    const { status, line } = videoRead(ws, c.request, c.args);
    if (c.ok) {
      assert.equal(status, 0, line.slice(0, 200));
      continue;
    }
    assert.equal(line, JSON.stringify({ error: c.error, success: false }) + "\n", JSON.stringify(c).slice(0, 120));
    assert.equal(status, 2);
  }
});

// A one-page PDF that holds only an image: no text for the extractor to find.
function imageOnlyPdf() {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R >> >> >>",
    "<< /Length 31 >>\nstream\nq 100 0 0 100 50 50 cm /Im1 Do Q\nendstream",
    "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length 1 >>\nstream\n\x80\nendstream",
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(Buffer.byteLength(out, "latin1"));
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, "latin1");
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

function desktop(root, lines) {
  const input = lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
  const res = probe(["desktop-files", "--ws", root], { input });
  assert.equal(res.status, 0, res.stderr + res.stdout);
  return JSON.parse(res.stdout);
}

test("desktop attachment commands", () => {
  const root = scratch("qv-attach-");
  fs.writeFileSync(path.join(root, "big.png"), Buffer.alloc(10_485_761));
  fs.writeFileSync(path.join(root, "scan.pdf"), imageOnlyPdf());
  fs.writeFileSync(path.join(root, "notes.txt"), "héllo");
  fs.copyFileSync(path.join(ws, "clip.mp4"), path.join(root, "clip.mp4"));
  const replies = desktop(root, [
    ["read_attachment", { path: path.join(root, "big.png") }],
    ["read_attachment", { path: path.join(root, "scan.pdf") }],
    ["read_workspace_attachment", { workspacePath: root, path: "notes.txt" }],
    ["read_workspace_attachment", { workspacePath: root, path: path.join(ws, "clip.mp4") }],
    ["read_workspace_attachment", { path: "notes.txt" }],
    ["read_video_attachment", { path: path.join(root, "clip.mp4") }],
    ["read_video_attachment", { path: path.join(root, "clip.mp4"), includeAudio: false }],
  ]);
  assert.deepEqual(replies.slice(0, 5), [
    { error: "附件过大：图片 最大 10 MB" },
    { error: "PDF 未提取到可用文本；扫描版 PDF 需要 OCR，当前尚未支持" },
    { value: { content: "héllo", kind: "text", mime: "text/plain", name: "notes.txt", path: path.join(root, "notes.txt"), size: 6 } },
    { error: "拒绝访问工作区外的路径" },
    { error: "命令参数 workspacePath 必须是字符串" },
  ]);
  assert.deepEqual(replies[5], { error: "命令参数 includeAudio 必须是布尔值" });
  assert.deepEqual(replies[6].value.frames.map((f) => f.frameIndex), [0, 14, 28, 42, 57, 71, 85, 99]);
});

test("the script runtime's router does not offer the attachment commands", () => {
  const root = scratch("qv-attach-route-");
  fs.writeFileSync(path.join(root, "notes.txt"), "x");
  const input = [
    ["read_workspace_attachment", { workspacePath: root, path: "notes.txt" }],
    ["read_attachment", { path: path.join(root, "notes.txt") }],
    ["read_video_attachment", { path: "clip.mp4", includeAudio: false }],
  ].map((l) => JSON.stringify(l)).join("\n") + "\n";
  const res = runProgram(process.env.QV_ROUTE, ["--ws", root], { input, env: isolatedEnv() });
  assert.equal(res.status, 0, res.stderr);
  const unsupported = { error: "原生运行时尚未接入该命令" };
  assert.deepEqual(res.stdout.trim().split("\n").map((l) => JSON.parse(l)), [unsupported, unsupported, unsupported]);
});
