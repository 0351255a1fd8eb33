// What each adapter sends and where it reads the answer, recorded at a loopback service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { validateGenerationEndpoint } from "./generationEndpoints";
import { generateAudioBytes, generateImageBytes, generateVideoBytes, isStrictUtf8, type GenerationItem } from "./generationTransport";
import { mediaFixture, pngBytes, type MediaReply, type RecordedRequest } from "./testing/mediaHarness";

const png = pngBytes(4, 4);
const pngB64 = Buffer.from(png).toString("base64");
const reference = { kind: "image", name: "ref.png", mime: "image/png", content: pngB64 };

interface Case {
  name: string;
  endpoint: Record<string, unknown>;
  kind: GenerationItem["kind"];
  request: GenerationItem["request"];
  reference?: boolean;
  reply: (r: RecordedRequest) => MediaReply;
  sent: { path: string; body?: unknown; header?: [string, string] };
  requests?: number;
}

const base = { label: "e", enabled: true, baseUrl: "https://api.example.com/v1", downloadHosts: ["*.oss.example.com"] };
const json = (value: unknown) => () => ({ body: JSON.stringify(value) });
const download = (r: RecordedRequest, value: unknown): MediaReply => (r.method === "GET" ? { body: png } : { body: JSON.stringify(value) });

const CASES: Case[] = [
  {
    name: "gemini-image",
    endpoint: { ...base, id: "g", kind: "image", shape: "gemini-image", models: ["imagen 4"] },
    kind: "image",
    request: { path: "a.png", prompt: "p", model: "imagen 4" },
    reply: json({ predictions: [{ bytesBase64Encoded: pngB64 }] }),
    sent: { path: "/v1/models/imagen%204:predict", body: { instances: [{ prompt: "p" }], parameters: { sampleCount: 1 } }, header: ["x-goog-api-key", "key-0001"] },
  },
  {
    name: "qwen-wanx with a reference, downloaded from an allowed sub-domain",
    endpoint: { ...base, id: "w", kind: "image", shape: "qwen-wanx", models: ["wan2.5-i2i"] },
    kind: "image-edit",
    request: { path: "a.png", prompt: "p", model: "wan2.5-i2i", size: "1024x768" },
    reference: true,
    reply: (r) => download(r, { output: { choices: [{ message: { content: [{ image: "https://b.oss.example.com/x.png" }] } }] } }),
    sent: {
      path: "/v1/api/v1/services/aigc/multimodal-generation/generation",
      body: {
        model: "wan2.5-i2i",
        input: { messages: [{ role: "user", content: [{ image: "data:image/png;base64," + pngB64 }, { text: "p" }] }] },
        parameters: { n: 1, enable_interleave: false, size: "1024*768" },
      },
    },
    requests: 2,
  },
  {
    name: "volc-visual",
    endpoint: { ...base, id: "v", kind: "image", shape: "volc-visual", models: ["seedream"] },
    kind: "image",
    request: { path: "a.png", prompt: "p", model: "seedream" },
    reply: json({ data: [{ b64_json: pngB64 }] }),
    sent: { path: "/v1/images/generations", body: { model: "seedream", prompt: "p", response_format: "b64_json", stream: false } },
  },
  {
    name: "openai-speech",
    endpoint: { ...base, id: "s", kind: "audio-speech", shape: "openai-speech", models: ["tts-1"], limits: { voices: ["nova"] } },
    kind: "audio-speech",
    request: { path: "a.wav", prompt: "你好", model: "tts-1", mode: "speech" },
    reply: () => ({ body: png }),
    sent: { path: "/v1/audio/speech", body: { model: "tts-1", input: "你好", voice: "nova", response_format: "wav" } },
  },
  {
    name: "qwen-speech",
    endpoint: { ...base, id: "q", kind: "audio-speech", shape: "qwen-speech", models: ["qwen3-tts-flash"], limits: { voices: ["Cherry"] } },
    kind: "audio-speech",
    request: { path: "a.wav", prompt: "你好", model: "qwen3-tts-flash", mode: "speech" },
    reply: (r) => download(r, { output: { audio: { url: "https://api.example.com/a.wav" } } }),
    sent: { path: "/v1/api/v1/services/aigc/multimodal-generation/generation", body: { model: "qwen3-tts-flash", input: { text: "你好", voice: "Cherry", language_type: "Auto" } } },
    requests: 2,
  },
  {
    name: "custom sound effect with a binary answer and its own auth header",
    endpoint: { ...base, id: "c", kind: "audio-sfx", shape: "custom", models: ["fx"], custom: { route: "/sfx", auth: "x-api-key", body: { m: "$model", p: ["$prompt"], t: "$seconds" }, output: { encoding: "binary" } } },
    kind: "audio-sfx",
    request: { path: "a.mp3", prompt: "雷声", model: "fx", seconds: 3, mode: "sfx" },
    reply: () => ({ body: png }),
    sent: { path: "/v1/sfx", body: { m: "fx", p: ["雷声"], t: 3 }, header: ["x-api-key", "key-0001"] },
  },
  {
    name: "custom video polled to success with a base64 answer",
    endpoint: {
      ...base, id: "cv", kind: "video", shape: "custom", models: ["vm"],
      custom: {
        route: "/jobs", auth: "bearer", body: { model: "$model", prompt: "$prompt" }, output: { encoding: "base64", field: "result.data" },
        polling: { taskIdField: "job.id", statusField: "state", route: "/jobs/$task_id", pending: ["queued"], succeeded: ["done"], failed: ["error"], intervalMs: 1000, maxPolls: 3 },
      },
    },
    kind: "video",
    request: { path: "a.mp4", prompt: "p", model: "vm" },
    reply: (r) => (r.method === "POST" ? { body: JSON.stringify({ job: { id: "j1" } }) } : { body: JSON.stringify(r.path.endsWith("j1") && counter++ > 0 ? { state: "done", result: { data: pngB64 } } : { state: "queued" }) }),
    sent: { path: "/v1/jobs", body: { model: "vm", prompt: "p" } },
    requests: 3,
  },
];
let counter = 0;

test("every adapter's request and answer field", async () => {
  const f = await mediaFixture([]);
  try {
    for (const c of CASES) {
      f.service.requests.length = 0;
      f.service.handler = c.reply;
      const item: GenerationItem = { endpoint: validateGenerationEndpoint(c.endpoint), kind: c.kind, request: c.request };
      const bytes =
        c.kind === "video"
          ? await generateVideoBytes(item, "key-0001")
          : c.kind.startsWith("audio")
            ? await generateAudioBytes(item, "key-0001")
            : await generateImageBytes(item, "key-0001", undefined, c.reference ? reference : undefined);
      assert.ok(Buffer.from(bytes).equals(Buffer.from(png)), c.name);
      const first = f.service.requests[0]!;
      assert.equal(first.path, c.sent.path, c.name);
      assert.equal(first.headers["content-type"], "application/json", c.name);
      if (c.sent.body !== undefined) assert.deepEqual(JSON.parse(first.body.toString()), c.sent.body, c.name);
      const [header, value] = c.sent.header ?? ["authorization", "Bearer key-0001"];
      assert.equal(first.headers[header], value, c.name);
      assert.equal(f.service.requests.length, c.requests ?? 1, c.name);
      // A download never carries the endpoint's credential.
      for (const r of f.service.requests.slice(1)) {
        if (c.kind !== "video") assert.equal(r.headers.authorization, undefined, c.name);
      }
    }
  } finally {
    await f.close();
  }
});

test("speech cannot stand in for sound effects, and other shapes are refused without a request", async () => {
  const f = await mediaFixture([]);
  try {
    const speech = validateGenerationEndpoint({ ...base, id: "s", kind: "audio-speech", shape: "openai-speech", models: ["tts-1"] });
    await assert.rejects(generateAudioBytes({ endpoint: speech, kind: "audio-sfx", request: { path: "a.mp3", prompt: "p", mode: "sfx" } }, "k"), {
      message: "该端点不支持请求的音频模式；语音不能代替音效",
    });
    await assert.rejects(generateVideoBytes({ endpoint: speech, kind: "video", request: { path: "a.mp4", prompt: "p" } }, "k"), {
      message: "视频需要显式配置请求与产物映射；没有猜测供应商协议",
    });
    await assert.rejects(generateImageBytes({ endpoint: speech, kind: "image", request: { path: "a.png", prompt: "p" } }, "k"), {
      message: "图像请求形态未实现；不会落占位文件",
    });
    assert.equal(f.service.requests.length, 0);
  } finally {
    await f.close();
  }
});

test("strict UTF-8 agrees with a fatal decoder", () => {
  const samples = [
    [0x7b, 0x7d], [0xe2, 0x82, 0xac], [0xf0, 0x9f, 0x9a, 0x80], [0xc0, 0xaf], [0xe0, 0x80, 0xaf], [0xed, 0xa0, 0x80],
    [0xf4, 0x90, 0x80, 0x80], [0xe2, 0x82], [0x80], [0xf8, 0x88, 0x80, 0x80, 0x80], [0xc3, 0xa9, 0x41],
  ];
  const fatal = new TextDecoder("utf-8", { fatal: true });
  for (const sample of samples) {
    const bytes = Uint8Array.from(sample);
    let expected = true;
    try {
      fatal.decode(bytes);
    } catch {
      expected = false;
    }
    assert.equal(isStrictUtf8(bytes), expected, sample.join(","));
  }
});
