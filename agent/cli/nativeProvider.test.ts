import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { PROVIDER_CONFIG_KEY } from "../providers/providerConfig";
import { installMemoryStorage } from "../providers/testSupport";
import { sseAnswer, startLoopbackProvider, type LoopbackProvider } from "../providers/testing/loopbackProvider";
import { FakeNative } from "../storage/testing/fakeNative";
import { nativeProvider } from "./nativeProvider";
import { nativeUsage } from "./nativeUsage";

// The loopback provider configured as a gateway, its key in the (fake) credential store,
// the provider settings in the page storage: the probe goes over real HTTP.

const native = new FakeNative();
let server: LoopbackProvider;
let answer: "ok" | "fail" = "ok";

before(async () => {
  server = await startLoopbackProvider((_req, res) => {
    if (answer === "ok") sseAnswer(res, "OK");
    else {
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end('{"error":{"message":"upstream secret detail"}}');
    }
  });
  console.warn = () => undefined;
  console.error = () => undefined;
  setInvokeBackend(native.backend);
  native.credentials.set("oneapi-gw", "k-gateway");
  native.credentials.set("oneapi-nourl", "k-nourl");
  installMemoryStorage().setItem(
    PROVIDER_CONFIG_KEY,
    JSON.stringify({
      providers: {
        "oneapi-gw": { baseUrl: server.url + "/v1", protocol: "openai", models: ["m1", "m2"] },
        "oneapi-off": { baseUrl: server.url + "/v1", models: ["x"], enabled: false },
        "oneapi-nourl": { baseUrl: "", models: ["m"] },
      },
    }),
  );
});
after(async () => {
  await server.close();
});

describe("provider", () => {
  test("list shows only providers with a credential, without addresses or keys", async () => {
    native.credentials.set("oneapi-off", "k-off");
    const result = await nativeProvider("list", null);
    native.credentials.delete("oneapi-off");
    assert.equal(result.exitCode, 0);
    assert.deepEqual(result.providers, [
      { id: "oneapi-gw", models: ["m1", "m2"], enabled: true, connectionComplete: true },
      { id: "oneapi-off", models: ["x"], enabled: false, connectionComplete: true },
      { id: "oneapi-nourl", models: ["m"], enabled: true, connectionComplete: false },
    ]);
    const text = JSON.stringify(result);
    assert.ok(!text.includes("127.0.0.1") && !text.includes("k-gateway"), text);
    assert.equal(server.requests.length, 0);
  });

  test("operation and id errors, and an incomplete provider", async () => {
    const cases: Array<[string, string | null, number, string]> = [
      ["remove", null, 2, "供应商操作或 ID 无效"],
      ["test", "", 2, "供应商操作或 ID 无效"],
      ["test", "nowhere", 2, "供应商操作或 ID 无效"],
      ["test", "deepseek", 3, "供应商凭据、地址或模型配置不完整"],
      ["test", "oneapi-nourl", 3, "供应商凭据、地址或模型配置不完整"],
    ];
    for (const [op, id, exitCode, error] of cases) {
      assert.deepEqual(await nativeProvider(op, id), { success: false, exitCode, error }, `${op} ${id}`);
    }
    assert.equal(server.requests.length, 0);
  });

  test("test probes the first model once, and the usage report then shows the request", async () => {
    assert.deepEqual(await nativeProvider("test", "oneapi-gw"), {
      success: true,
      exitCode: 0,
      id: "oneapi-gw",
      model: "m1",
      requests: 1,
      note: "已完成单供应商小额连接探测，不代表项目开发或工具调用已验证。",
    });
    assert.equal(server.requests.length, 1);
    assert.equal(server.requests[0]?.headers.authorization, "Bearer k-gateway");
    const usage = await nativeUsage(7, "purpose", "csv");
    assert.equal(usage.output.split("\r\n")[2], "usage,probe,1,0,0,3,1,0,1,0,7,purpose,0,0,report-local-anonymous");
  });

  test("a failed probe gives 4 without the upstream text and without trying another provider", async () => {
    answer = "fail";
    const before = server.requests.length;
    const result = await nativeProvider("test", "oneapi-gw");
    answer = "ok";
    assert.deepEqual(result, {
      success: false,
      exitCode: 4,
      id: "oneapi-gw",
      model: "m1",
      requests: 1,
      error: "供应商连接探测失败或超时；未切换到其他供应商，未输出上游敏感正文",
    });
    assert.equal(server.requests.length - before, 1);
  });
});
