// A generation call made by the model inside a run: asked about as its plan, executed
// with that approval, and asked about again for the next call even after "approve-all".
import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import { runAgent } from "../loop/runAgent";
import { resetLoopServices, setLoopServices } from "../loop/services";
import { scriptedModel, toolCall } from "../loop/testing/scriptedModel";
import type { ToolResult } from "../loop/types";
import { installGenerationServices } from "./generationBindings";
import { mediaFixture, pngBytes } from "./testing/mediaHarness";

afterEach(() => resetLoopServices());

test("the run asks with the plan's summary and executes exactly the approved call", async () => {
  installGenerationServices();
  const f = await mediaFixture([
    { id: "img", kind: "image", label: "图像", shape: "openai-images", baseUrl: "https://media.example.com/v1", models: ["gpt-image-1"], enabled: true },
  ]);
  try {
    f.keys["gen::img"] = "key-loop-0001";
    f.service.handler = () => ({ body: JSON.stringify({ data: [{ b64_json: Buffer.from(pngBytes(8, 8)).toString("base64") }] }) });
    const model = scriptedModel([
      { toolCalls: [toolCall("generate_image", { prompt: "图标", path: "icons/a.png" })] },
      { toolCalls: [toolCall("generate_image", { prompt: "图标", path: "icons/b.png" })] },
      { text: "完成" },
    ]);
    setLoopServices({ streamChatDetailed: model.chat });
    const asked: string[] = [];
    const results: ToolResult[] = [];
    await runAgent("做两个图标", {
      providerId: "openai",
      model: "gpt-test",
      workspacePath: "/ws",
      mode: "fullauto",
      onApprovalRequest: (request) => {
        asked.push(request.summary);
        return "approve-all";
      },
      onToolCall: (_call, result) => results.push(result),
    });
    assert.equal(asked.length, 2);
    assert.ok(asked[0]!.startsWith("本次生成1项素材；配置单价预估 未知。"), asked[0]);
    assert.ok(asked[1]!.includes("icons/b.png"));
    assert.deepEqual(results.map((r) => r.success), [true, true]);
    assert.deepEqual(Array.from(f.workspace.files.keys()).sort(), ["icons/a.png", "icons/a.png.generation.json", "icons/b.png", "icons/b.png.generation.json"]);
    assert.equal(f.service.requests.length, 2);
  } finally {
    await f.close();
  }
});
