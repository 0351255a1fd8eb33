import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { markExecutionFailure } from "../loop/executionFailure";
import { resetLoopServices, setLoopServices } from "../loop/services";
import { FakeNative } from "../storage/testing/fakeNative";
import { resetCliServices, setCliServices, type IndependentReviewOptions, type ReviewReport } from "./cliServices";
import { nativeReview } from "./nativeReview";

let native: FakeNative;
let seen: IndependentReviewOptions | undefined;

function fakeReview(run: (options: IndependentReviewOptions) => Promise<ReviewReport>) {
  setCliServices({
    review: {
      runIndependentReview: async (_workspace, options) => {
        seen = options;
        return { report: await run(options), usage: { inputTokens: 1, outputTokens: 2 } };
      },
      formatReviewReport: (report) => "审查 " + report.files + " 个文件",
    },
  });
}

beforeEach(() => {
  native = new FakeNative();
  seen = undefined;
  console.warn = () => undefined;
  setInvokeBackend(native.backend);
});
afterEach(() => {
  resetCliServices();
  resetLoopServices();
});

describe("review", () => {
  test("a chosen provider without a stored credential gives 3 before any request", async () => {
    native.kv.set("quelvarin.prefs.v1", JSON.stringify({ providerId: "openai", model: "gpt" }));
    fakeReview(async () => assert.fail("no review without a credential"));
    assert.deepEqual(await nativeReview("/ws", false), {
      success: false,
      exitCode: 3,
      error: "审查缺少供应商、模型或凭据配置",
    });
  });

  test("malformed preferences fail the run", async () => {
    native.kv.set("quelvarin.prefs.v1", "[]");
    await assert.rejects(nativeReview("/ws", false), /模型偏好格式无效/);
  });

  test("the review's parent settings and an incomplete report", async () => {
    native.kv.set("quelvarin.prefs.v1", JSON.stringify({ providerId: " openai ", model: "gpt" }));
    native.credentials.set("openai", "k");
    fakeReview(async () => ({ files: 0, additions: 0, deletions: 0, findings: [], incomplete: "当前工作区没有可审查的变更" }));
    const result = await nativeReview("/ws", true);
    assert.equal(result.exitCode, 1);
    assert.equal(result.success, false);
    assert.equal(result.staged, true);
    assert.equal(result.text, "审查 0 个文件");
    assert.deepEqual(seen?.parent, {
      providerId: "openai",
      model: "gpt",
      workspacePath: "/ws",
      useSelectedModel: true,
      maxIterations: 8,
      allowedTools: ["read_file", "list_directory", "search_content"],
      readOnlySubAgent: true,
    });
  });

  test("a failing model run records its exit code and hides the upstream text", async () => {
    native.kv.set("quelvarin.prefs.v1", JSON.stringify({ providerId: "openai", model: "gpt" }));
    native.credentials.set("openai", "k");
    setLoopServices({
      streamChatDetailed: async () => {
        throw markExecutionFailure(new Error("401 upstream body with secret"), "provider");
      },
    });
    let thrown = "";
    fakeReview(async (options) => {
      try {
        await options.executor("审查变更", { allowedTools: ["read_file"], maxIterations: 8 });
      } catch (error) {
        thrown = (error as Error).message;
      }
      return { files: 1, additions: 2, deletions: 0, findings: [], incomplete: thrown };
    });
    const result = await nativeReview("/ws", false);
    assert.equal(thrown, "模型审查执行失败，未输出上游错误正文");
    assert.equal(result.exitCode, 4);
    assert.ok(!JSON.stringify(result).includes("secret"));
  });
});
