import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";
import { executionFailureExitCode } from "../loop/executionFailure";
import { USAGE_BUDGET_KEY } from "./usageBudget";
import { chatBindings } from "./chatBindings";
import { MODEL_ROUTING_KEY, PROVIDER_CONFIG_KEY } from "./providerConfig";
import { installMemoryStorage } from "./testSupport";
import { Installation } from "./testing/providerHarness";
import { sseAnswer, startLoopbackProvider, type LoopbackProvider } from "./testing/loopbackProvider";

// Real HTTP exchanges, through the real protocol functions and provider settings, with
// two gateways on the loopback interface.

const servers: LoopbackProvider[] = [];
afterEach(async () => {
  while (servers.length > 0) await (servers.pop() as LoopbackProvider).close();
});

async function gatewaySite(handler: Parameters<typeof startLoopbackProvider>[0]) {
  const server = await startLoopbackProvider(handler);
  servers.push(server);
  const site = new Installation();
  site.settings.keys = { "oneapi-first": "k1", "oneapi-second": "k2" };
  const settings = installMemoryStorage();
  const gateway = (path: string) => ({ baseUrl: server.url + path + "/v1", protocol: "openai", models: ["m"] });
  settings.setItem(PROVIDER_CONFIG_KEY, JSON.stringify({ providers: { "oneapi-first": gateway("/first"), "oneapi-second": gateway("/second") } }));
  const routing = (value: Record<string, unknown>) => settings.setItem(MODEL_ROUTING_KEY, JSON.stringify(value));
  routing({ failoverEnabled: true, providerOrder: ["oneapi-first", "oneapi-second"] });
  const win = await site.window(chatBindings);
  return { server, site, win, routing };
}

async function failureOf(work: Promise<unknown>): Promise<Error & { failoverTrace?: string }> {
  try {
    await work;
  } catch (error) {
    return error as Error & { failoverTrace?: string };
  }
  throw new Error("expected the call to fail");
}

describe("a provider on the loopback interface", () => {
  test("the connection test sends one token's worth of request", async () => {
    const { server, win } = await gatewaySite((_req, res) => sseAnswer(res, "OK"));
    const result = await win.chat.testProviderConnection("oneapi-second", "m");
    assert.equal(result.text, "OK");
    assert.equal(server.requests.length, 1);
    const [request] = server.requests;
    assert.equal(request?.path, "/second/v1/chat/completions");
    assert.equal(request?.headers.authorization, "Bearer k2");
    assert.ok(request?.body.includes('"max_tokens":1'), request?.body);
    assert.ok(request?.body.includes('"messages":[{"role":"user","content":"OK"}]'), request?.body);
  });

  test("two gateways: the first refuses the key with 401, the second answers", async () => {
    const { server, win } = await gatewaySite((req, res) => {
      if (req.path.startsWith("/first")) {
        res.writeHead(401, { "Content-Type": "application/json" });
        res.end('{"error":{"message":"invalid api key"}}');
      } else sseAnswer(res, "第二个网关");
    });
    const result = await win.chat.streamChatDetailed("oneapi-first", "m", [{ role: "user", content: "你好" }]);
    assert.equal(result.text, "第二个网关");
    assert.equal(result.providerId, "oneapi-second");
    assert.deepEqual(server.requests.map((r) => r.path), ["/first/v1/chat/completions", "/second/v1/chat/completions"]);
    assert.equal(result.attempts.length, 2);
    // The refused key locked the first gateway: the next call goes straight to the second.
    await win.chat.streamChatDetailed("oneapi-first", "m", [{ role: "user", content: "再来" }]);
    assert.equal(server.requests.length, 3);
    assert.equal(server.requests[2]?.path, "/second/v1/chat/completions");
  });

  test("the trace of a switch names the failure and the success", async () => {
    const { win } = await gatewaySite((req, res) => {
      if (req.path.startsWith("/first")) {
        res.writeHead(401);
        res.end();
      } else sseAnswer(res, "ok");
    });
    const traces: string[] = [];
    const result = await win.chat.streamChatDetailed("oneapi-first", "m", [{ role: "user", content: "你好" }], undefined, undefined, [], undefined, undefined, undefined, {
      onFailover: () => traces.push("switched"),
    });
    const summary = win.parts.history.listFailoverTraces()[0]?.summary ?? "";
    assert.ok(summary.includes("失败 1 次（凭据失效 401）"), summary);
    assert.ok(summary.includes(" 成功"), summary);
    assert.equal(result.switched, true);
    assert.deepEqual(traces, ["switched"]);
  });

  test("a provider that never sends headers runs into the overall deadline", async () => {
    const { server, site, win, routing } = await gatewaySite(() => undefined);
    routing({ failoverEnabled: false, providerOrder: [], advanced: { totalDeadlineMs: 30000 } });
    const work = failureOf(win.chat.streamChatDetailed("oneapi-first", "m", [{ role: "user", content: "你好" }]));
    await server.nextRequest();
    await site.clock.advance(30000);
    const error = await work;
    assert.equal(error.message, "FAILOVER_DEADLINE: 本次模型调用已达到整体时限，已停止请求与切换");
    assert.equal(error.failoverTrace, "OneAPI / NewAPI/m 跳过（已达到本次模型调用整体时限）");
  });

  test("a daily budget of 0 blocks the call before the provider sees anything", async () => {
    const { server, site, win } = await gatewaySite((_req, res) => sseAnswer(res, "should not happen"));
    site.store(USAGE_BUDGET_KEY, JSON.stringify({ daily: 0 }));
    await win.kv.readPersistentItem(USAGE_BUDGET_KEY);
    const error = await failureOf(win.chat.streamChatDetailed("oneapi-first", "m", [{ role: "user", content: "你好" }]));
    assert.equal(error.message, "日预算已达上限（已计价 ¥0.0000 / ¥0.0000），已阻断新请求。请在用量设置调整预算。");
    assert.equal(executionFailureExitCode(error), 1);
    assert.equal(server.requests.length, 0);
  });
});
