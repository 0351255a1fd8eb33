import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { validateGenerationEndpoint } from "./generationEndpoints";
import {
  decodeGeneratedBase64,
  downloadGeneratedOutput,
  encodeGeneratedBytes,
  inspectGeneratedMedia,
  renderGenerationTemplate,
} from "./generationTransport";
import { sha256Hex } from "./sha256";
import { pngBytes } from "./testing/mediaHarness";

const image = { id: "img", kind: "image", label: " 图像 ", shape: "openai-images", baseUrl: "https://media.example.com/v1/", models: ["gpt-image-1"], enabled: true };
const polling = { taskIdField: "id", statusField: "status", route: "/tasks/$task_id", pending: ["run"], succeeded: ["ok"], failed: ["bad"], intervalMs: 30000, maxPolls: 5 };
const customVideo = (extra: Record<string, unknown>) => ({
  id: "vid", kind: "video", label: "v", shape: "custom", baseUrl: "https://media.example.com", models: ["m"], enabled: true,
  custom: { route: "/video", auth: "bearer", body: { model: "$model", prompt: "$prompt" }, output: { encoding: "url", field: "url" }, ...extra },
});

test("endpoint validation: accepted forms and every refusal with its message", () => {
  const ok = validateGenerationEndpoint(image);
  assert.deepEqual(ok, { ...image, label: "图像", baseUrl: "https://media.example.com/v1", verified: false });
  assert.equal(validateGenerationEndpoint({ ...image, enabled: false, models: [] }).enabled, false);
  assert.equal(validateGenerationEndpoint(customVideo({ polling })).custom?.polling?.maxPolls, 5);
  const refused: [string, unknown, string][] = [
    ["query", { ...image, baseUrl: "https://x.test/v1?a=1" }, "生成端点必须为公开 HTTPS 地址，不能带凭据、查询参数或片段"],
    ["http", { ...image, baseUrl: "http://media.example.com" }, "生成端点必须为公开 HTTPS 地址，不能带凭据、查询参数或片段"],
    ["loopback", { ...image, baseUrl: "https://127.0.0.1" }, "生成端点必须为公开 HTTPS 地址，不能带凭据、查询参数或片段"],
    ["user", { ...image, baseUrl: "https://u:p@media.example.com" }, "生成端点必须为公开 HTTPS 地址，不能带凭据、查询参数或片段"],
    ["id", { ...image, id: "-x" }, "生成端点 ID 无效"],
    ["kind", { ...image, kind: "gif" }, "生成种类或请求形态无效"],
    ["enabled without models", { ...image, models: [] }, "启用前须明确配置模型，不猜测模型"],
    ["speech shape", { ...image, kind: "audio-speech" }, "该请求形态不支持语音"],
    ["sfx", { ...image, kind: "audio-sfx", shape: "openai-speech" }, "该种类需要显式自定义映射；不猜测供应商协议"],
    ["speech other", { ...image, shape: "openai-speech" }, "语音接口不能用于其它种类"],
    ["qwen video other", { ...image, shape: "qwen-video" }, "百炼视频接口不能用于其它种类"],
    ["asr shape", { ...image, kind: "audio-transcription" }, "ASR 必须使用转写接口或显式自定义映射"],
    ["asr other", { ...image, shape: "openai-transcription" }, "ASR 转写接口不能用于生成素材"],
    ["edit", { ...image, kind: "image-edit", shape: "gemini-image" }, "该形态不支持参考图"],
    ["asr priced per characters", { ...image, kind: "audio-transcription", shape: "openai-transcription", pricing: { amount: 1, currency: "USD", unit: "1000-characters" } }, "ASR 不允许按尚未转写出的字符数预估费用"],
    ["hosts", { ...image, downloadHosts: ["1.2.3.4"] }, "产物下载域名白名单无效；最多16项，仅允许域名或*.子域后缀"],
    ["body apiKey", customVideo({ body: { apiKey: "x" } }), "自定义模板禁止凭据、原型字段或超大内容；密钥仅存系统凭据库"],
    ["body secret", customVideo({ body: { p: "SK-abcdefABCDEF12" } }), "自定义模板禁止凭据、原型字段或超大内容；密钥仅存系统凭据库"],
    ["body 16385", customVideo({ body: { p: "x".repeat(16385 - 8) } }), "自定义模板禁止凭据、原型字段或超大内容；密钥仅存系统凭据库"],
    ["6 polls", customVideo({ polling: { ...polling, maxPolls: 6 } }), "轮询间隔须为1000至30000毫秒，次数1至60，计划等待总量不超过120秒"],
    ["poll route", customVideo({ polling: { ...polling, route: "/tasks/x$task_id" } }), "轮询路由必须是同源相对路径且仅包含一个独立的 $task_id 路径段"],
    ["overlap", customVideo({ polling: { ...polling, failed: ["run"] } }), "异步任务状态集合不能重叠或重复"],
    ["proto field", customVideo({ polling: { ...polling, statusField: "a.__proto__" } }), "异步任务必须明确配置安全的任务ID与状态字段"],
    ["text output for video", customVideo({ output: { encoding: "text", field: "t" } }), "ASR 必须映射文本字段，素材生成不能映射文本"],
    ["custom without mapping", { ...image, shape: "custom" }, "自定义端点启用前必须填写请求与响应映射"],
    ["route", customVideo({ route: "//evil.example.com/x" }), "自定义接口必须是同源相对路径"],
  ];
  for (const [name, input, message] of refused) assert.throws(() => validateGenerationEndpoint(input), { message }, name);
  // Exactly 16,384 serialised characters is still accepted.
  assert.ok(validateGenerationEndpoint(customVideo({ body: { p: "x".repeat(16384 - 8) } })));
});

test("base64 must be canonical and padded; large arrays round-trip in pieces", () => {
  for (const bad of ["QQ", "QR==", "", "QQ=\n"]) assert.throws(() => decodeGeneratedBase64(bad), /base64/);
  const bytes = new Uint8Array(100_001).map((_, i) => (i * 7) & 255);
  const text = encodeGeneratedBytes(bytes);
  assert.ok(text === Buffer.from(bytes).toString("base64"), "encoding differs from the reference");
  assert.ok(Buffer.from(decodeGeneratedBase64(text)).equals(Buffer.from(bytes)), "round trip differs");
});

test("media check by extension", () => {
  const jpegNoSof = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, ...new Array(14).fill(0), 0xff, 0xd9]);
  const jpegSof = Uint8Array.from([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, 0, 48, 0, 64, ...new Array(12).fill(0), 0xff, 0xd9]);
  assert.deepEqual(inspectGeneratedMedia(pngBytes(1024, 768), "a/B.PNG"), { mime: "image/png", dimensions: { width: 1024, height: 768 } });
  assert.deepEqual(inspectGeneratedMedia(jpegNoSof, "a.jpg"), { mime: "image/jpeg" });
  assert.deepEqual(inspectGeneratedMedia(jpegSof, "a.jpeg"), { mime: "image/jpeg", dimensions: { width: 64, height: 48 } });
  const mismatch = "生成字节与文件类型不匹配或尺寸无效；未落盘";
  for (const [bytes, path] of [[jpegSof, "a.png"], [pngBytes(0, 5), "a.png"], [pngBytes(40000, 5), "a.png"], [pngBytes(5, 5), "a.gif"]] as const) {
    assert.throws(() => inspectGeneratedMedia(bytes, path), { message: mismatch });
  }
  assert.throws(() => inspectGeneratedMedia(new Uint8Array(0), "a.png"), { message: "生成产物为空或超过32MiB" });
});

test("templates: variables, missing values, unknown names and depth", () => {
  const vars = { $model: "m", $prompt: "p", $size: undefined, $transparent: false };
  assert.deepEqual(renderGenerationTemplate({ a: ["$model", { b: "$transparent" }], c: 3, d: "x$prompt" }, vars), { a: ["m", { b: false }], c: 3, d: "x$prompt" });
  assert.throws(() => renderGenerationTemplate({ s: "$size" }, vars), { message: "缺少模板变量 $size" });
  assert.throws(() => renderGenerationTemplate({ s: "$nope" }, vars), { message: "未知模板变量 $nope" });
  let deep: unknown = "$model";
  for (let i = 0; i < 9; i++) deep = [deep];
  assert.throws(() => renderGenerationTemplate(deep, vars), { message: "自定义模板嵌套超过8层" });
});

test("downloads: only the endpoint's host or an allowed sub-domain, and never without an endpoint", async () => {
  const endpoint = validateGenerationEndpoint({ ...image, downloadHosts: ["*.cdn.example.com", "files.example.net"] });
  const denied = "产物下载域名未授权；请核实供应商文档并配置下载域名白名单，不自动访问模型返回的任意地址";
  const cases: [unknown, string, typeof endpoint | undefined][] = [
    ["https://cdn.example.com/a.png", denied, endpoint],
    ["https://evil.example.org/a.png", denied, endpoint],
    ["https://media.example.com/a.png", denied, undefined],
    ["http://a.cdn.example.com/a.png", "生成产物只允许无凭据的公开HTTPS地址", endpoint],
    ["https://127.0.0.1/a.png", "生成产物只允许无凭据的公开HTTPS地址", endpoint],
    ["https://u:p@a.cdn.example.com/a.png", "生成产物只允许无凭据的公开HTTPS地址", endpoint],
    [42, "端点未提供有效产物URL", endpoint],
  ];
  for (const [value, message, ep] of cases) await assert.rejects(downloadGeneratedOutput(value, undefined, ep), { message }, String(value));
});

test("sha256 matches the reference digest", () => {
  for (const size of [0, 1, 55, 56, 64, 1000]) {
    const data = new Uint8Array(size).map((_, i) => (i * 31) & 255);
    assert.equal(sha256Hex(data), createHash("sha256").update(data).digest("hex"));
  }
});
