import assert from "node:assert/strict";
import { afterEach, beforeEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import {
  KeyringError,
  getApiKey,
  getBailianPlanBaseUrl,
  getBailianPlanKind,
  isBailianPlanKey,
  listConfiguredProviders,
  setApiKey,
} from "./keyring";
import { FakeNative } from "./testing/fakeNative";

let logged: unknown[][] = [];
const realError = console.error;
beforeEach(() => {
  logged = [];
  console.error = (...args: unknown[]) => void logged.push(args);
});
afterEach(() => {
  console.error = realError;
  setInvokeBackend(undefined);
});

test("keys are read, saved with a read-back and deleted through the credential commands", async () => {
  const native = new FakeNative();
  setInvokeBackend(native.backend);
  assert.equal(await getApiKey("openai"), "");
  await setApiKey("openai", "sk-1");
  assert.equal(await getApiKey("openai"), "sk-1");
  native.credentials.set("kimi", "   ");
  assert.deepEqual(await listConfiguredProviders(["kimi", "openai", "openai", "zhipu"]), ["openai", "openai"]);
  await setApiKey("openai", "");
  assert.equal(native.credentials.has("openai"), false);
  assert.equal(native.callsOf("set_api_key").length, 1);
});

test("every credential-store failure becomes a KeyringError naming the operation", async () => {
  const long = "x".repeat(300);
  const table: Array<[string, () => Promise<unknown>, string, string, string | undefined, string]> = [
    ["get_api_key", () => getApiKey("openai"), "  读取失败: 服务不可用  ", "read", "openai", "系统凭据读取失败：读取失败: 服务不可用"],
    ["delete_api_key", () => setApiKey("openai", ""), "删除失败: x", "delete", "openai", "系统凭据删除失败：删除失败: x"],
    ["set_api_key", () => setApiKey("openai", "k"), long, "write", "openai", "系统凭据保存失败：" + "x".repeat(240)],
    ["get_api_key", () => setApiKey("openai", "k"), "读取失败: y", "read", "openai", "系统凭据读取失败：读取失败: y"],
    ["list_configured_providers", () => listConfiguredProviders(["a"]), " ", "list", undefined, "系统凭据扫描失败：系统凭据服务返回了未知错误"],
  ];
  for (const [command, call, failure, operation, providerId, message] of table) {
    const native = new FakeNative({ failing: { [command]: failure } });
    setInvokeBackend(native.backend);
    await assert.rejects(call(), (error: unknown) => {
      assert.ok(error instanceof KeyringError, command);
      assert.equal(error.name, "KeyringError");
      assert.equal(error.operation, operation);
      assert.equal(error.providerId, providerId);
      assert.equal(error.message, message);
      return true;
    });
  }
  assert.equal(logged[0]?.[0], "get_api_key failed:");
});

test("a read-back that differs and a malformed listing are failures too", async () => {
  setInvokeBackend(async (command) => (command === "get_api_key" ? "other" : null));
  await assert.rejects(setApiKey("openai", "k"), {
    name: "KeyringError",
    message: "系统凭据校验失败：保存后读回内容不一致",
  });
  setInvokeBackend(async () => ({ not: "a list" }));
  await assert.rejects(listConfiguredProviders(["a"]), { message: "系统凭据扫描失败：系统凭据服务返回格式无效" });
});

test("outside the native runtime nothing is stored", async () => {
  assert.equal(await getApiKey("openai"), "");
  assert.deepEqual(await listConfiguredProviders(["openai"]), []);
  await setApiKey("openai", "");
  await assert.rejects(setApiKey("openai", "k"), { message: "API Key 只能在 Quelvarin 桌面版中保存" });
});

test("coding-plan keys of the Bailian provider are recognised by their prefix", () => {
  for (const [key, kind] of [
    ["sk-sp-abc123", "coding"],
    ["  SK-SP-abc ", "coding"],
    ["sk-abc123", null],
    ["", null],
  ] as const) {
    assert.equal(getBailianPlanKind(key), kind, key);
    assert.equal(isBailianPlanKey(key), kind !== null);
    assert.equal(getBailianPlanBaseUrl(key) !== "", kind !== null);
  }
});
