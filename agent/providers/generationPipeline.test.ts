import { test } from "node:test";
import assert from "node:assert/strict";
import {
  approveGenerationPlan,
  executeGenerationCall,
  generationModelOutput,
  GENERATION_REUSE_REFUSED,
  listGenerationUsage,
  prepareGenerationCall,
  safeError,
} from "./generationPipeline";
import { listGenerationEndpoints } from "./generationEndpoints";
import { mediaFixture, pngBytes, type MediaFixture, type RecordedRequest } from "./testing/mediaHarness";
import type { ToolCall } from "../tools/types";

const BASE = "https://media.example.com/v1";
const imageEndpoint = { id: "img", kind: "image", label: "图像", shape: "openai-images", baseUrl: BASE, models: ["gpt-image-1"], enabled: true, limits: { sizes: ["1024x1024"] }, pricing: { amount: 0.04, currency: "USD", unit: "artifact" } };
const videoEndpoint = { id: "vid", kind: "video", label: "视频", shape: "qwen-video", baseUrl: "https://dashscope.example.com", models: ["wan2.6-t2v"], enabled: true, limits: { sizes: ["1280x720"] } };
const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");
const imageReply = (bytes: Uint8Array) => () => ({ headers: { "content-type": "application/json" }, body: JSON.stringify({ data: [{ b64_json: b64(bytes) }] }) });

async function withFixture(endpoints: unknown[], run: (f: MediaFixture) => Promise<void>): Promise<void> {
  const f = await mediaFixture(endpoints);
  try {
    await run(f);
  } finally {
    await f.close();
  }
}

const call = (name: string, args: Record<string, unknown>): ToolCall => ({ id: "c1", name, arguments: args });
const ctx = (approval: unknown) => ({ workspacePath: "/ws", approval });

test("one image: plan, approval, one request, create-only file and manifest; a plan is used once", async () => {
  await withFixture([imageEndpoint], async (f) => {
    f.keys["gen::img"] = "sk-test-secret-0001";
    f.service.handler = imageReply(pngBytes(1024, 1024));
    const c = call("generate_image", { prompt: " 一只猫 ", path: "assets/cat.png", size: "1024x1024" });
    const plan = approveGenerationPlan(prepareGenerationCall(c));
    assert.match(plan.summary, /^本次生成1项素材；配置单价预估 USD 0\.0400。这不是账单实际费用；失败\/取消仍可能计费，不自动重试。新建路径：assets\/cat\.png、assets\/cat\.png\.generation\.json。提示词将发送至 media\.example\.com。/);
    const result = await executeGenerationCall(c, ctx(plan));
    assert.equal(result.success, true, result.error);
    const sent = f.service.requests;
    assert.equal(sent.length, 1);
    assert.deepEqual(
      { method: sent[0]!.method, host: sent[0]!.host, path: sent[0]!.path, auth: sent[0]!.headers.authorization, body: JSON.parse(sent[0]!.body.toString()) },
      { method: "POST", host: "media.example.com", path: "/v1/images/generations", auth: "Bearer sk-test-secret-0001", body: { model: "gpt-image-1", prompt: "一只猫", n: 1, size: "1024x1024", output_format: "png" } },
    );
    assert.ok(f.workspace.files.get("assets/cat.png")!.equals(Buffer.from(pngBytes(1024, 1024))));
    const writes = f.workspace.commands.filter((x) => x.command === "write_binary_file");
    assert.deepEqual(writes.map((w) => [w.args.path, w.args.createOnly]), [["assets/cat.png", true], ["assets/cat.png.generation.json", true]]);
    const manifest = JSON.parse(f.workspace.files.get("assets/cat.png.generation.json")!.toString());
    assert.equal(manifest.version, 1);
    assert.equal(manifest.items[0].status, "done");
    const payload = result.result as Record<string, any>;
    assert.equal(payload.artifact.dimensions.width, 1024);
    assert.equal(payload.artifact.cost, 0.04);
    assert.equal(payload.summary, "1项成功，0项失败；文件已落盘，尚须项目验证");
    const usage = listGenerationUsage() as Record<string, unknown>[];
    assert.deepEqual([usage.length, usage[0]!.status, usage[0]!.charged, usage[0]!.estimate], [1, "succeeded", "possible", 0.04]);
    // The same plan again, and a plan for changed arguments: refused without a request.
    assert.deepEqual(await executeGenerationCall(c, ctx(plan)), { success: false, error: GENERATION_REUSE_REFUSED });
    const other = approveGenerationPlan(prepareGenerationCall(call("generate_image", { prompt: "狗", path: "assets/dog.png" })));
    const changed = await executeGenerationCall(call("generate_image", { prompt: "狗", path: "assets/dog2.png" }), ctx(other));
    assert.deepEqual(changed, { success: false, error: GENERATION_REUSE_REFUSED });
    assert.deepEqual(await executeGenerationCall(c, ctx({ ...plan })), { success: false, error: GENERATION_REUSE_REFUSED });
    assert.equal(f.service.requests.length, 1);
    assert.equal(listGenerationEndpoints()[0]!.health, "closed");
  });
});

test("failures before and after the request: existing target, size mismatch, server error", async () => {
  await withFixture([imageEndpoint], async (f) => {
    f.keys["gen::img"] = "sk-test-secret-0001";
    f.workspace.files.set("a.png", Buffer.from("old"));
    const exists = call("generate_image", { prompt: "x", path: "a.png" });
    const r1 = await executeGenerationCall(exists, ctx(approveGenerationPlan(prepareGenerationCall(exists))));
    assert.equal(r1.error, "生成仅新增文件，目标已存在：a.png；请指定新的路径或清单路径；未生成素材");
    assert.ok(f.workspace.files.get("a.png")!.equals(Buffer.from("old")));
    assert.equal(f.service.requests.length, 0);

    f.service.handler = imageReply(pngBytes(1024, 1536));
    const wrong = call("generate_image", { prompt: "x", path: "b.png", size: "1024x1024" });
    const r2 = await executeGenerationCall(wrong, ctx(approveGenerationPlan(prepareGenerationCall(wrong))));
    assert.equal(r2.success, false);
    assert.deepEqual((r2.result as any).failed, [{ path: "b.png", error: "生成尺寸与请求不一致，未落盘；本次请求可能计费；请求可能已计费，禁止盲目重试", charged: "possible" }]);
    assert.equal(f.workspace.files.has("b.png"), false);
    assert.equal(f.workspace.files.has("b.png.generation.json"), false);

    f.service.handler = () => ({ status: 500, body: "secret upstream text sk-test-secret-0001" });
    const broken = call("generate_image", { prompt: "x", path: "c.png" });
    const r3 = await executeGenerationCall(broken, ctx(approveGenerationPlan(prepareGenerationCall(broken))));
    const error = (r3.result as any).failed[0].error as string;
    assert.equal(error, "API_500: 生成请求失败（响应正文未写入日志或上下文）；恢复建议retry须重新审批，未自动重试；请求可能已计费，禁止盲目重试");
    assert.equal(f.env.health.getEndpointHealth("gen::img").consecutiveFailures, 1);
  });
});

test("refusals before approval and redaction of safe errors", async () => {
  await withFixture([imageEndpoint, { ...imageEndpoint, id: "img2" }], async () => {
    const cases: [ToolCall, string][] = [
      [call("generate_image", { prompt: "x", path: "a.png" }), "存在多个生成端点，请用endpoint_id明确选择，不自动选择付费路由"],
      [call("generate_image", { prompt: "x", path: "../a.png", endpoint_id: "img" }), "生成路径越界或包含不安全路径分量"],
      [call("generate_image", { prompt: "x", path: "a/.git/b.png", endpoint_id: "img" }), "生成路径越界或包含不安全路径分量"],
      [call("generate_image", { prompt: "x", path: "NUL.png", endpoint_id: "img" }), "生成路径越界或包含不安全路径分量"],
      [call("generate_image", { prompt: "x", path: "a.jpg", endpoint_id: "img" }), "该图像适配器输出PNG，请使用.png路径"],
      [call("generate_image", { prompt: "x", path: "a.png", endpoint_id: "img", size: "512x512" }), "尺寸未在端点能力中声明，拒绝猜测"],
      [call("generate_audio", { prompt: "x", path: "a.mp3", mode: "speech" }), "未配置语音生成端点，请在设置中添加；当前不生成任何文件"],
      [call("generate_audio", { prompt: "x", path: "a.mp3" }), "音频模式必须明确为speech或sfx"],
      [call("generate_asset_batch", { style: "s", items: [{ prompt: "x", path: "a.png" }, { prompt: "y", path: "A.PNG" }] }), "素材路径与清单路径不能重复"],
    ];
    for (const [c, message] of cases) assert.throws(() => prepareGenerationCall(c), { message }, JSON.stringify(c.arguments));
  });
  const text = safeError(new Error("key sk-abc at https://x.example.com/a?b=1 and data:image/png;base64,AAAA end"), ["sk-abc"]);
  assert.equal(text, "key [凭据已隐藏] at [URL已隐藏] and [数据已隐藏] end");
});

test("a batch anchors later items on the first; when the first fails the rest send nothing", async () => {
  await withFixture([imageEndpoint], async (f) => {
    f.keys["gen::img"] = "key-batch-0001";
    f.service.handler = () => ({ status: 400 });
    const c = call("generate_asset_batch", { style: "像素风", items: [{ prompt: "a", path: "p/1.png" }, { prompt: "b", path: "p/2.png" }, { prompt: "c", path: "p/3.png" }] });
    const plan = prepareGenerationCall(c);
    assert.deepEqual(plan.items.map((i) => [i.kind, i.request.reference_path]), [["image", undefined], ["image-edit", "p/1.png"], ["image-edit", "p/1.png"]]);
    assert.equal(plan.items[0]!.request.prompt, "像素风\na");
    const result = await executeGenerationCall(c, ctx(approveGenerationPlan(plan)));
    assert.equal(f.service.requests.length, 1);
    const failed = (result.result as any).failed as { path: string; error: string; charged: string }[];
    assert.deepEqual(failed.slice(1), [
      { path: "p/2.png", error: "依赖的风格锚点尚未成功生成，本项未请求付费端点", charged: "not-requested" },
      { path: "p/3.png", error: "依赖的风格锚点尚未成功生成，本项未请求付费端点", charged: "not-requested" },
    ]);
    assert.equal(failed[0]!.charged, "possible");
    const manifest = JSON.parse(f.workspace.files.get("assets/素材清单.json")!.toString());
    assert.deepEqual(manifest.items.map((i: { status: string }) => i.status), ["failed", "failed", "failed"]);
    assert.equal(result.error, "0项成功，3项失败；未完成全部素材，禁止宣称完整交付");
    assert.equal((result.result as any).manifestPath, "assets/素材清单.json");
  });
});

test("an asynchronous video that keeps running stops at the approved poll count", async () => {
  await withFixture([videoEndpoint], async (f) => {
    f.keys["gen::vid"] = "key-video-0001";
    f.service.handler = (r: RecordedRequest) =>
      r.method === "POST" ? { body: JSON.stringify({ output: { task_id: "task-42" } }) } : { body: JSON.stringify({ output: { task_status: "RUNNING" } }) };
    const c = call("generate_video", { prompt: "海浪", path: "v.mp4", size: "1280x720", seconds: 5 });
    const plan = prepareGenerationCall(c);
    assert.match(plan.notice, /同源GET最多9次，间隔15000毫秒/);
    const result = await executeGenerationCall(c, ctx(approveGenerationPlan(plan)));
    const requests = f.service.requests;
    assert.deepEqual([requests.filter((r) => r.method === "POST").length, requests.filter((r) => r.method === "GET").length], [1, 9]);
    assert.equal(requests[0]!.headers["x-dashscope-async"], "enable");
    assert.equal(requests[1]!.path, "/api/v1/tasks/task-42");
    assert.deepEqual(JSON.parse(requests[0]!.body.toString()).parameters, { size: "1280*720", duration: 5, prompt_extend: false, watermark: true });
    const error = (result.result as any).failed[0].error as string;
    assert.ok(error.startsWith("异步任务达到已审批轮询次数上限；远端任务ID task-42；已发送的创建请求可能计费。"), error);
  });
});

test("the model's view of a batch stays under 1,950 bytes and counts what it left out", () => {
  const failed = Array.from({ length: 24 }, (_, i) => ({ path: "assets/图片" + i + ".png", error: "失败原因很长".repeat(40), charged: "possible" }));
  const text = generationModelOutput({ success: false, error: "0项成功，24项失败；未完成全部素材，禁止宣称完整交付", result: { succeeded: [], failed, manifestPath: "assets/素材清单.json" } });
  assert.ok(Buffer.byteLength(text) < 1950, String(Buffer.byteLength(text)));
  const parsed = JSON.parse(text);
  assert.equal(parsed.failed, 24);
  assert.equal(parsed.shown.length + parsed.omittedItems, 24);
  assert.ok(parsed.omittedItems > 0);
});

test("a cancelled call reports the item as cancelled, sends nothing and leaves the breaker alone", async () => {
  await withFixture([imageEndpoint], async (f) => {
    f.keys["gen::img"] = "key-cancel-0001";
    const c = call("generate_image", { prompt: "x", path: "d.png" });
    const plan = approveGenerationPlan(prepareGenerationCall(c));
    const controller = new AbortController();
    controller.abort(new Error("用户取消"));
    const result = await executeGenerationCall(c, { workspacePath: "/ws", approval: plan, signal: controller.signal });
    assert.equal(result.success, false);
    assert.equal(f.service.requests.length, 0);
    assert.equal(f.env.health.getEndpointHealth("gen::img").consecutiveFailures, 0);
    assert.deepEqual((result.result as any).failed, [{ path: "d.png", error: "用户取消；请求可能已计费，禁止盲目重试", charged: "possible" }]);
    assert.equal(f.workspace.files.size, 0);
  });
});
