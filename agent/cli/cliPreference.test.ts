import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { FakeNative } from "../storage/testing/fakeNative";
import { cliPreference } from "./cliPreference";

const KEY = "quelvarin.prefs.v1";
let native: FakeNative;

beforeEach(() => {
  native = new FakeNative();
  setInvokeBackend(native.backend);
});

const stored = () => JSON.parse(native.kv.get(KEY) ?? "null") as Record<string, unknown>;

describe("config set", () => {
  const refused = [
    ["apiKey", "x", 2, "不支持的普通偏好键或操作；密钥只能使用系统凭据库或环境变量"],
    ["thinking", "yes", 2, "配置值类型无效"],
    ["thinking", "1", 2, "配置值不符合该字段的类型或范围"],
    ["model", "SK-abc", 2, "配置值不符合该字段的类型或范围"],
    ["model", "gpt-4 ", 2, "配置值不符合该字段的类型或范围"],
    ["model", "gpt\t4", 2, "配置值不符合该字段的类型或范围"],
    ["model", "x".repeat(257), 2, "配置值不符合该字段的类型或范围"],
    ["ctxMax", "0", 2, "配置值不符合该字段的类型或范围"],
    ["ctxMax", "1.5", 2, "配置值不符合该字段的类型或范围"],
    ["ctxMax", String(2 ** 53), 2, "配置值不符合该字段的类型或范围"],
    ["providerId", "open ai", 2, "配置值不符合该字段的类型或范围"],
    ["providerId", "sk-proj", 2, "配置值不符合该字段的类型或范围"],
    ["power", "超 高", 2, "配置值不符合该字段的类型或范围"],
    ["themeColor", "#12345g", 2, "配置值不符合该字段的类型或范围"],
    ["defaultWorkspacePath", "relative/dir", 2, "配置值不符合该字段的类型或范围"],
    ["recentWorkspacePaths", JSON.stringify(Array.from({ length: 9 }, (_, i) => "/p" + i)), 2, "配置值不符合该字段的类型或范围"],
    ["recentWorkspacePaths", '["/ok", 3]', 2, "配置值不符合该字段的类型或范围"],
  ] as const;
  for (const [key, raw, exitCode, error] of refused) {
    test(`${key} = ${raw.slice(0, 20)} is refused and nothing is written`, async () => {
      assert.deepEqual(await cliPreference("set", key, raw), { success: false, exitCode, error });
      assert.equal(native.kv.has(KEY), false);
    });
  }

  const accepted: Array<[string, string, unknown]> = [
    ["thinking", "true", true],
    ["ctxMax", "128", 128],
    ["power", "超高", "超高"],
    ["themeColor", "#A1b2C3", "#A1b2C3"],
    ["defaultWorkspacePath", "", ""],
    ["recentWorkspacePaths", '["/home/u/a","D:\\\\Work"]', ["/home/u/a", "D:\\Work"]],
    ["model", "", ""],
  ];
  for (const [key, raw, value] of accepted) {
    test(`${key} = ${raw} is stored as ${JSON.stringify(value)}`, async () => {
      native.kv.set(KEY, JSON.stringify({ other: 1 }));
      assert.deepEqual(await cliPreference("set", key, raw), { success: true, exitCode: 0, key, value });
      assert.deepEqual(stored(), { other: 1, [key]: value, ...(key === "model" ? { modelSelectionExplicit: true } : {}) });
    });
  }

  test("providerId marks the selection explicit, and get returns it", async () => {
    assert.deepEqual(await cliPreference("set", "providerId", "openai"), {
      success: true,
      exitCode: 0,
      key: "providerId",
      value: "openai",
    });
    assert.deepEqual(stored(), { providerId: "openai", modelSelectionExplicit: true });
    assert.deepEqual(await cliPreference("get", "providerId", null), {
      success: true,
      exitCode: 0,
      key: "providerId",
      value: "openai",
    });
  });

  test("a concurrent change of another key is kept: the write retries on the newer record", async () => {
    native.kv.set(KEY, "{}");
    const backend = native.backend;
    let raced = false;
    setInvokeBackend(async (command, args) => {
      if (command === "persistent_kv_compare_exchange" && !raced) {
        raced = true;
        native.kv.set(KEY, JSON.stringify({ theme: "dark-by-desktop" }));
      }
      return backend(command, args);
    });
    const result = await cliPreference("set", "thinking", "false");
    assert.equal(result.success, true);
    assert.deepEqual(stored(), { theme: "dark-by-desktop", thinking: false });
  });

  test("a writer that keeps winning makes the fourth lost exchange a conflict, nothing overwritten", async () => {
    native.kv.set(KEY, "{}");
    const backend = native.backend;
    let n = 0;
    setInvokeBackend(async (command, args) => {
      if (command === "persistent_kv_compare_exchange") native.kv.set(KEY, JSON.stringify({ rev: ++n }));
      return backend(command, args);
    });
    assert.deepEqual(await cliPreference("set", "thinking", "true"), {
      success: false,
      exitCode: 6,
      error: "配置并发更新冲突，未保存本次修改",
    });
    assert.equal(n, 4);
    assert.deepEqual(stored(), { rev: 4 });
  });
});

describe("config get and the stored record", () => {
  test("a key never saved gives 3", async () => {
    assert.deepEqual(await cliPreference("get", "model", null), { success: false, exitCode: 3, error: "此配置尚未保存" });
  });

  test("a stored choice is returned; one outside the choices is not shown", async () => {
    native.kv.set(KEY, JSON.stringify({ power: "超高", exec: "yolo" }));
    assert.deepEqual(await cliPreference("get", "power", null), { success: true, exitCode: 0, key: "power", value: "超高" });
    assert.deepEqual(await cliPreference("get", "exec", null), {
      success: false,
      exitCode: 6,
      error: "已保存的配置值无效，未输出原始内容",
    });
  });

  test("a stored array is never overwritten", async () => {
    native.kv.set(KEY, "[1]");
    for (const [op, raw] of [["get", null], ["set", "true"]] as const) {
      assert.deepEqual(await cliPreference(op, "thinking", raw), { success: false, exitCode: 6, error: "配置格式无效，拒绝覆盖" });
    }
    assert.equal(native.kv.get(KEY), "[1]");
  });

  test("a stored text that is not JSON fails the run", async () => {
    native.kv.set(KEY, "{oops");
    await assert.rejects(cliPreference("get", "thinking", null));
    assert.equal(native.kv.get(KEY), "{oops");
  });

  test("an unknown operation is a usage error", async () => {
    assert.equal((await cliPreference("delete", "model", null)).exitCode, 2);
  });
});
