import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { FakeNative } from "../storage/testing/fakeNative";
import { checkDevelopmentReadiness } from "./checkDevelopmentReadiness";
import { nativeDoctor } from "./nativeDoctor";

const ENV = { os: "linux", architecture: "x86_64" };
let native: FakeNative;

beforeEach(() => {
  native = new FakeNative();
  console.warn = () => undefined;
  const backend = native.backend;
  setInvokeBackend(async (command, args) => {
    if (command === "get_runtime_environment") return ENV;
    if (command === "get_api_key") throw new Error("doctor must not read keys");
    return backend(command, args);
  });
});

describe("doctor", () => {
  test("without --allow-write: plan mode, no write tools; a chosen provider without a credential gives 3", async () => {
    native.kv.set("quelvarin.prefs.v1", JSON.stringify({ providerId: "openai", model: "gpt" }));
    const report = await nativeDoctor("/ws", false);
    assert.equal(report.exitCode, 3);
    assert.equal(report.providerId, "openai");
    assert.equal(report.networkRequests, 0);
    assert.deepEqual(report.environment, ENV);
    assert.equal(report.readiness.execMode.mode, "plan");
    assert.equal(report.readiness.execMode.writesAllowed, false);
    assert.equal(report.readiness.tools.writeTools, 0);
    assert.equal(report.readiness.tools.filteredBy, "CLI 工具白名单（配置层）");
    assert.equal(report.readiness.provider.configured, false);
    assert.equal(report.readiness.provider.hint, "请先在模型中心配置供应商凭据并选择模型。");
  });

  test("with --allow-write and a credential: autoedit, write tools, exit 0", async () => {
    native.kv.set("quelvarin.prefs.v1", JSON.stringify({ providerId: "openai", model: "gpt" }));
    native.credentials.set("openai", "k");
    const report = await nativeDoctor("/ws", true);
    assert.equal(report.exitCode, 0);
    assert.equal(report.readiness.execMode.mode, "autoedit");
    assert.ok(report.readiness.tools.writeTools > 0);
    assert.ok(report.readiness.tools.registered >= report.readiness.tools.available);
    assert.equal(report.readiness.provider.protocol, "openai");
    assert.deepEqual(native.callsOf("list_configured_providers"), [{ providerIds: ["openai"] }]);
  });

  test("no provider chosen: null provider, no credential question asked", async () => {
    const report = await nativeDoctor("/ws", false);
    assert.equal(report.providerId, null);
    assert.equal(report.exitCode, 3);
    assert.deepEqual(native.callsOf("list_configured_providers"), []);
  });
});

test("readiness hints follow the tools, the mode and the provider", () => {
  const base = {
    workspacePath: " ",
    mode: "fullauto",
    registeredTools: ["a", "a", "b"],
    effectiveTools: [] as string[],
    isReadOnlyTool: (name: string) => name === "a",
    filteredBy: "f",
    providerConfigured: true,
    model: "  ",
    protocol: null,
    pendingCount: 2,
  };
  const r = checkDevelopmentReadiness(base);
  assert.deepEqual(r.workspace, { ok: false, hint: "未选择项目文件夹，请先选择后再执行开发任务" });
  assert.equal(r.tools.registered, 2);
  assert.equal(r.tools.hint, "当前没有可用工具，请检查 Agent 的工具白名单。");
  assert.equal(r.provider.configured, false);
  assert.deepEqual(r.approval, { policy: "放手去做；须确认和禁止规则仍有效", pendingCount: 2 });
  const readOnly = checkDevelopmentReadiness({ ...base, effectiveTools: ["a", "a"] });
  assert.equal(readOnly.tools.available, 1);
  assert.equal(readOnly.tools.hint, "当前 Agent 为只读档位；需要开发时，请切换到具有写入权限的 Agent。");
  assert.equal(checkDevelopmentReadiness({ ...base, effectiveTools: ["b"] }).tools.writeTools, 1);
});

test("an unreachable credential store reads as no credential, not as a failed check", async () => {
  native = new FakeNative({ failing: { list_configured_providers: "Keyring 错误: no bus" } });
  setInvokeBackend(async (command, args) => (command === "get_runtime_environment" ? ENV : native.backend(command, args)));
  native.kv.set("quelvarin.prefs.v1", JSON.stringify({ providerId: "openai", model: "gpt" }));
  const report = await nativeDoctor("/ws", false);
  assert.equal(report.exitCode, 3);
  assert.equal(report.readiness.provider.configured, false);
});
