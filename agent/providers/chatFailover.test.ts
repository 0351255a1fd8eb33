import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { executionFailureExitCode, executionFailureKind } from "../loop/executionFailure";
import type { ChatResult, FailoverEvent } from "./chatFailover";
import type { RequestCompletedEvent } from "./failoverPolicy";
import { FAILOVER_TRACE_KEY, type FailoverTraceRecord } from "./providerFailover";
import { ENDPOINT_HEALTH_KEY } from "./providerHealth";
import { USAGE_BUDGET_KEY } from "./usageBudget";
import { USAGE_LEDGER_KEY } from "./usageLedger";
import type { FakeClock } from "./testing/fakeClock";
import { Installation, apiFailure, reply, routingOf, type TestWindow } from "./testing/providerHarness";

const USER = [{ role: "user" as const, content: "修复测试" }];

interface Failure extends Error {
  failoverTrace?: string;
  failoverBudgetExhausted?: boolean;
}

// Lets fake time pass until the call settles (back-off waits, cool-downs); bounded.
async function drive<T>(clock: FakeClock, work: Promise<T>, stepMs = 250, maxSteps = 2000): Promise<T> {
  let done = false;
  work.then(
    () => (done = true),
    () => (done = true),
  );
  for (let i = 0; i < maxSteps && !done; i++) await clock.advance(stepMs);
  return work;
}

async function failureOf(work: Promise<unknown>): Promise<Failure> {
  try {
    await work;
  } catch (error) {
    return error as Failure;
  }
  throw new Error("expected the call to fail");
}

async function twoProviders(failoverEnabled = true) {
  const site = new Installation();
  site.settings.models = { a: ["a1", "a2"], b: ["b1", "b2"] };
  site.settings.keys = { a: "key-a", b: "key-b" };
  site.settings.routing = routingOf(failoverEnabled, ["a", "b"]);
  const win = await site.window();
  return { site, win, sent: () => site.settings.sent.map((r) => r.providerId + "/" + r.model) };
}

function traces(site: Installation): FailoverTraceRecord[] {
  const text = site.native.kv.get(FAILOVER_TRACE_KEY);
  return text === undefined ? [] : (JSON.parse(text) as FailoverTraceRecord[]);
}

function chat(win: TestWindow, options: Parameters<TestWindow["chat"]["streamChatDetailed"]>[9] = {}, model = "a1") {
  return win.chat.streamChatDetailed("a", model, USER, undefined, undefined, [], undefined, undefined, undefined, options);
}

describe("the candidate queue", () => {
  test("rotated provider order, no repeats, the target limit, and open models last within their provider", async () => {
    const site = new Installation();
    site.settings.models = { a: ["a1", "a2", "a3"], b: ["b1", " a1"], c: ["c1"] };
    site.settings.routing = routingOf(true, ["c", "a", "b", "a"], { targetLimit: 6 });
    const win = await site.window();
    const names = (q: Array<{ providerId: string; model: string }>) => q.map((t) => t.providerId + "/" + t.model);
    assert.deepEqual(names(win.chat.buildFailoverCandidates("a", " a2 ")), ["a/a2", "a/a1", "a/a3", "b/b1", "b/a1", "c/c1"]);
    assert.deepEqual(names(win.chat.buildFailoverCandidates("x", "")), []);
    assert.deepEqual(names(win.chat.buildFailoverCandidates("b", "")), ["b/b1", "b/a1", "a/a1", "a/a2", "a/a3", "c/c1"]);
    site.settings.routing = routingOf(false, ["a", "b"]);
    assert.deepEqual(names(win.chat.buildFailoverCandidates("a", "")), ["a/a1"]);
    win.parts.health.recordModelFailure("a", "a2", { kind: "rate-limit", code: 429 });
    const queue = [
      { providerId: "a", model: "a2" },
      { providerId: "a", model: "a2b" },
      { providerId: "b", model: "b1" },
      { providerId: "a", model: "a1" },
      { providerId: "a", model: "a2" },
      { providerId: "a", model: "a3" },
    ];
    assert.deepEqual(names(win.chat.orderByModelHealth(queue)), ["a/a2", "a/a2b", "b/b1", "a/a1", "a/a3", "a/a2"]);
  });
});

describe("retries and failover", () => {
  test("failover off: a network failure is retried with back-off, then thrown; no other model is tried", async () => {
    const { site, win, sent } = await twoProviders(false);
    site.settings.respond("a", () => Promise.reject(apiFailure(503)), () => Promise.reject(apiFailure(503)), () => Promise.reject(apiFailure(503)));
    const started = site.clock.now();
    const error = await failureOf(drive(site.clock, chat(win)));
    assert.equal(error.message, "API_503");
    assert.deepEqual(sent(), ["a/a1", "a/a1", "a/a1"]);
    // Back-off of 1 s and 2 s (jitter 0.5 gives the middle of each range).
    assert.ok(site.clock.now() - started >= 3000);
    assert.equal(error.failoverTrace, undefined);
    assert.equal(executionFailureKind(error), "provider");
    assert.equal(executionFailureExitCode(error), 4);
    assert.deepEqual(traces(site), []);
  });

  test("the caller's attempt cap: at most the tuning's, at least one", async () => {
    const rows: Array<[number, number]> = [[2.7, 2], [0, 1], [9, 3], [NaN, 3]];
    for (const [maxAttempts, sent] of rows) {
      const { site, win } = await twoProviders(false);
      site.settings.fallback = () => Promise.reject(apiFailure(503));
      await failureOf(drive(site.clock, chat(win, { maxAttempts })));
      assert.equal(site.settings.sent.length, sent, String(maxAttempts));
    }
  });

  test("a 401 locks the provider: its other models are skipped and the next provider answers", async () => {
    const { site, win, sent } = await twoProviders();
    site.settings.respond("a::a1", () => Promise.reject(apiFailure(401, "invalid key")));
    site.settings.respond("b::b1", () => reply("来自 b", { inputTokens: 0, outputTokens: 0 }));
    const events: FailoverEvent[] = [];
    const completed: RequestCompletedEvent[] = [];
    const result = await drive(site.clock, chat(win, { onFailover: (e) => events.push(e), onRequestCompleted: (e) => completed.push(e) }));
    assert.deepEqual(sent(), ["a/a1", "b/b1"]);
    assert.deepEqual(
      result.attempts.map((a) => [a.providerId + "/" + a.model, a.outcome, a.skipReason ?? a.kind ?? ""]),
      [
        ["a/a1", "failed", "credentials"],
        ["a/a2", "skipped", "provider-locked"],
        ["b/b1", "success", ""],
      ],
    );
    assert.deepEqual(events, [{ from: { providerId: "a", model: "a1" }, to: { providerId: "b", model: "b1" }, reason: "credentials", attempt: 3 }]);
    assert.equal(result.switched, true);
    assert.deepEqual(result.usage, { inputTokens: 0, outputTokens: 0 });
    assert.deepEqual(completed.map((e) => e.outcome), ["failure", "success"]);
    assert.equal(completed[1]?.usage?.estimated, true);
    const [record] = traces(site);
    assert.equal(record?.switched, true);
    assert.equal(record?.settledProviderId, "b");
    assert.equal(record?.summary.startsWith("a/a1 失败 1 次（凭据失效 401） [0 ms] → a/a2 跳过（同一供应商已判定整体不可用） → b/b1 成功"), true);
    await win.kv.flushPersistentKv();
    const health = JSON.parse(site.native.kv.get(ENDPOINT_HEALTH_KEY) as string);
    assert.equal(health.a.status, "open");
    assert.equal(health.b.status, "closed");
  });

  test("a missing model keeps the search inside its provider", async () => {
    const { site, win, sent } = await twoProviders();
    site.settings.respond("a::a1", () => Promise.reject(apiFailure(404, "model not found")));
    site.settings.respond("a::a2", () => Promise.reject(apiFailure(404, "model not found")));
    const error = await failureOf(drive(site.clock, chat(win)));
    assert.deepEqual(sent(), ["a/a1", "a/a2"]);
    assert.match(error.failoverTrace ?? "", /a\/a2 失败 1 次（模型不存在 404）.* → b\/b1 跳过（模型名错误，不跨供应商试探）$/);
  });

  test("a 429 with a short Retry-After waits and retries; a long one moves on and locks the provider", async () => {
    {
      const { site, win, sent } = await twoProviders();
      site.settings.respond("a::a1", () => Promise.reject(apiFailure(429, "", { retryAfter: 5 })));
      const started = site.clock.now();
      const result = await drive(site.clock, chat(win), 100);
      assert.deepEqual(sent(), ["a/a1", "a/a1"]);
      assert.equal(result.providerId, "a");
      assert.ok(site.clock.now() - started >= 5000);
    }
    {
      const { site, win, sent } = await twoProviders();
      site.settings.respond("a::a1", () => Promise.reject(apiFailure(429, "", { retryAfter: 30 })));
      const result = await drive(site.clock, chat(win));
      assert.deepEqual(sent(), ["a/a1", "b/b1"]);
      assert.equal(result.attempts[1]?.skipReason, "provider-locked");
    }
  });

  test("the request cap stops the third request and marks the failure", async () => {
    const { site, win, sent } = await twoProviders();
    site.settings.routing.advanced = { requestLimit: 2 };
    site.settings.fallback = () => Promise.reject(apiFailure(502));
    const error = await failureOf(drive(site.clock, chat(win)));
    assert.deepEqual(sent(), ["a/a1", "a/a1"]);
    assert.equal(error.failoverBudgetExhausted, true);
    assert.equal(error.failoverTrace, "a/a1 失败 2 次（网络或网关错误 502） [3000 ms]");
  });

  test("output already shown is never sent again, to this provider or any other", async () => {
    const { site, win, sent } = await twoProviders();
    site.settings.respond("a::a1", async ({ onDelta }) => {
      onDelta?.("已显示的部分");
      throw new Error("TRANSPORT_NETWORK: reset");
    });
    const shown: string[] = [];
    const work = win.chat.streamChatDetailed("a", "a1", USER, (t) => shown.push(t));
    const error = await failureOf(drive(site.clock, work));
    assert.equal(error.message, "TRANSPORT_NETWORK: reset");
    assert.deepEqual(sent(), ["a/a1"]);
    assert.deepEqual(shown, ["已显示的部分"]);
    await win.kv.flushPersistentKv();
    const health = JSON.parse(site.native.kv.get(ENDPOINT_HEALTH_KEY) as string);
    assert.equal(health["a::a1"].lastError.kind, "stream");
    assert.equal(health.a, undefined);
  });

  test("a failing observer of the caller is its own failure: no breaker, no retry", async () => {
    const { site, win, sent } = await twoProviders();
    site.settings.respond("a::a1", async ({ onDelta }) => {
      onDelta?.("x");
      return reply("x");
    });
    const own = new Error("界面渲染失败");
    const error = await failureOf(drive(site.clock, win.chat.streamChatDetailed("a", "a1", USER, () => { throw own; })));
    assert.equal(error, own);
    assert.equal(executionFailureKind(error), "internal");
    assert.deepEqual(sent(), ["a/a1"]);
    await win.kv.flushPersistentKv();
    assert.equal(site.native.kv.get(ENDPOINT_HEALTH_KEY), undefined);
  });

  test("breakers: three failures open, the open provider is skipped as cooling, the half-open one is probed first", async () => {
    const { site, win, sent } = await twoProviders(false);
    site.settings.fallback = () => Promise.reject(apiFailure(500));
    await failureOf(drive(site.clock, chat(win)));
    assert.deepEqual(sent(), ["a/a1", "a/a1", "a/a1"]);
    const cooling = await failureOf(drive(site.clock, chat(win), 1, 1));
    assert.equal(cooling.message, "PROVIDER_COOLDOWN: a 正在冷却，请稍后重试或测试连接");
    assert.equal(sent().length, 3);
    await site.clock.advance(30000);
    // Half-open: the one-token probe fails, so the provider is skipped without a reason.
    const probed = await failureOf(drive(site.clock, chat(win), 1, 50));
    assert.equal(site.settings.sent[3]?.maxOutputTokens, 1);
    assert.equal(sent().length, 4);
    assert.equal(probed.message, "API_500");
    await site.clock.advance(60000);
    // The next probe succeeds and the real request follows.
    site.settings.fallback = () => reply("好了");
    const result = await drive(site.clock, chat(win));
    assert.equal(result.text, "好了");
    assert.deepEqual(site.settings.sent.slice(4).map((r) => r.maxOutputTokens), [1, undefined]);
    assert.equal(result.attempts[0]?.requests, 2);
  });

  test("capabilities: a later target that declares no image support is skipped; audio without support fails", async () => {
    const { site, win, sent } = await twoProviders();
    site.settings.routing.providerOrder = ["a", "b"];
    site.settings.models = { a: ["a1"], b: ["b1", "b2"] };
    site.settings.overrides.b = { modelCapabilities: { b1: { vision: false } } };
    site.settings.respond("a", () => Promise.reject(apiFailure(401)));
    const image = [{ role: "user" as const, content: [{ type: "image_url" as const, image_url: { url: "data:image/png;base64,AAAA" } }] }];
    const result = await drive(site.clock, win.chat.streamChatDetailed("a", "a1", image));
    assert.deepEqual(sent(), ["a/a1", "b/b2"]);
    assert.deepEqual([result.attempts[1]?.skipReason, result.attempts[1]?.detail], ["capability", "明确不支持图片输入"]);

    const audio = [{ role: "user" as const, content: [{ type: "input_audio" as const, input_audio: { data: "AAAA", format: "wav" as const } }] }];
    const error = await failureOf(drive(site.clock, win.chat.streamChatDetailed("b", "b1", audio, undefined, undefined, [], undefined, undefined, undefined, { singleProvider: true })));
    assert.equal(error.message, "PROVIDER_CAPABILITY: 未明确支持音频输入或当前协议未接入音频；请先通过 ASR 转写");
  });

  test("without any key the call is a configuration failure", async () => {
    const { site, win } = await twoProviders();
    site.settings.keys = {};
    const error = await failureOf(drive(site.clock, chat(win)));
    assert.equal(error.message, "NO_AVAILABLE_PROVIDER");
    assert.equal(executionFailureExitCode(error), 3);
  });

  test("a single successful request stores no record and carries no trace; the protocol follows the settings", async () => {
    const { site, win } = await twoProviders();
    site.settings.protocols.a = "anthropic";
    const result: ChatResult = await drive(site.clock, win.chat.streamChatDetailed("a", " a1 ", USER, undefined, undefined, [], "caller-key", undefined, "high"));
    assert.deepEqual([result.providerId, result.model, result.switched, result.attempts.length], ["a", "a1", false, 1]);
    assert.deepEqual([site.settings.sent[0]?.protocol, site.settings.sent[0]?.apiKey, site.settings.sent[0]?.reasoningLevel], ["anthropic", "caller-key", undefined]);
    assert.deepEqual(traces(site), []);
  });
});

describe("the economy route", () => {
  // The route needs a provider the catalogue knows.
  const route = { from: { providerId: "deepseek", model: "eco" }, to: { providerId: "deepseek", model: "big" } };
  async function economy() {
    const site = new Installation();
    site.settings.models = { deepseek: ["eco", "big"] };
    site.settings.keys = { deepseek: "key-d" };
    site.settings.overrides.deepseek = { modelCapabilities: { eco: { tools: true, contextTokens: 100000 }, big: { tools: true, contextTokens: 100000 } } };
    const win = await site.window();
    const run = (onFailover?: (e: FailoverEvent) => void) =>
      win.chat.streamChatDetailed("deepseek", "eco", USER, undefined, undefined, [], undefined, undefined, undefined, {
        requireDeclaredCapabilities: true,
        economyUpgrade: route,
        onFailover,
      });
    return { site, win, run, sent: () => site.settings.sent.map((r) => r.model) };
  }

  test("a missing economy model permits one request to the selected model", async () => {
    const { site, run, sent } = await economy();
    site.settings.respond("deepseek::eco", () => Promise.reject(apiFailure(404, "model does not exist")));
    const events: FailoverEvent[] = [];
    const result = await drive(site.clock, run((e) => events.push(e)));
    assert.deepEqual(sent(), ["eco", "big"]);
    assert.equal(result.model, "big");
    assert.deepEqual(events.map((e) => [e.intent, e.reason]), [["economy-upgrade", "model-missing"]]);
    assert.match(traces(site)[0]?.summary ?? "", / → \[经济模型受控升级\] DeepSeek 深度求索\/big 成功/);
  });

  test("a network failure of the economy model ends the call without upgrade", async () => {
    const { site, run, sent } = await economy();
    site.settings.respond("deepseek::eco", () => Promise.reject(apiFailure(503)));
    const error = await failureOf(drive(site.clock, run()));
    assert.equal(error.message, "API_503");
    assert.deepEqual(sent(), ["eco"]);
  });

  test("a switched-off target is a capability skip", async () => {
    const { site, run, sent } = await economy();
    site.settings.overrides.deepseek = { ...site.settings.overrides.deepseek, enabled: false };
    const error = await failureOf(drive(site.clock, run()));
    assert.equal(error.message, "PROVIDER_CAPABILITY: 同站升级目标已停用或不在配置模型列表");
    assert.deepEqual(sent(), []);
  });
});

describe("deadline and budgets", () => {
  test("the deadline expiring during a back-off relabels the last attempt and ends the call", async () => {
    const { site, win } = await twoProviders(false);
    site.settings.routing.advanced = { totalDeadlineMs: 35000, attemptsPerProvider: 5 };
    site.settings.fallback = () => Promise.reject(apiFailure(429, "", { retryAfter: 10 }));
    const error = await failureOf(drive(site.clock, chat(win), 1000));
    assert.equal(error.message, "FAILOVER_DEADLINE: 本次模型调用已达到整体时限，已停止请求与切换");
    assert.equal(error.failoverTrace, "a/a1 跳过（已达到本次模型调用整体时限）");
    assert.equal(traces(site)[0]?.attempts[0]?.skipReason, "deadline");
    assert.equal(executionFailureExitCode(error), 4);
  });

  test("a reached daily budget blocks before anything is sent and ends the run as incomplete", async () => {
    const { site, win } = await twoProviders();
    site.store(USAGE_BUDGET_KEY, JSON.stringify({ daily: 0 }));
    await win.kv.readPersistentItem(USAGE_BUDGET_KEY);
    const error = await failureOf(chat(win));
    assert.equal(error.message, "日预算已达上限（已计价 ¥0.0000 / ¥0.0000），已阻断新请求。请在用量设置调整预算。");
    assert.equal(site.settings.sent.length, 0);
    assert.equal(executionFailureExitCode(error), 1);
  });

  test("the task budget is asked before requests and told of their cost", async () => {
    const { site, win } = await twoProviders();
    const asked: string[] = [];
    const observed: RequestCompletedEvent[] = [];
    const budget = {
      beforeRequest: async () => {
        asked.push("before");
        // Waiting for the user is not charged to the call's deadline.
        await site.clock.advance(200000);
      },
      observe: (e: RequestCompletedEvent) => observed.push(e),
    };
    const result = await drive(site.clock, chat(win, { taskUsageBudget: budget }));
    assert.equal(result.text, "ok");
    assert.deepEqual(asked, ["before"]);
    assert.deepEqual(observed[0]?.usage, { inputTokens: 10, outputTokens: 5 });
  });
});

describe("the connection test", () => {
  test("one one-token request with the stored key, booked under probe", async () => {
    const { site, win } = await twoProviders();
    site.settings.fallback = () => reply("", { inputTokens: 0, outputTokens: 0 });
    let probes = 0;
    const result = await drive(site.clock, win.chat.testProviderConnection("b", "b1", undefined, () => probes++));
    assert.equal(probes, 1);
    assert.deepEqual(result.usage, { inputTokens: 1, outputTokens: 0 });
    const [request] = site.settings.sent;
    assert.deepEqual([request?.apiKey, request?.maxOutputTokens, request?.messages], ["key-b", 1, [{ role: "user", content: "OK" }]]);
    await win.kv.flushPersistentKv();
    const ledger = JSON.parse(site.native.kv.get(USAGE_LEDGER_KEY) as string);
    assert.deepEqual([ledger.entries[0].purpose, ledger.entries[0].requests, ledger.entries[0].estimatedRequests], ["probe", 1, 1]);
  });
});
