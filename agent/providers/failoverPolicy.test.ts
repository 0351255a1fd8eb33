import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  canUpgradeEconomyFailure,
  classifyProviderFailure,
  createRequestDeadline,
  createRequestReporter,
  failoverTuning,
  failureScope,
  nextDelay,
  normalizeAbortFailure,
  parseRetryAfter,
  recoveryDecision,
  waitForRetry,
} from "./failoverPolicy";
import { FakeClock, settle } from "./testing/fakeClock";
import { apiFailure } from "./testing/providerHarness";

const DEFAULTS = failoverTuning({});

describe("tuning", () => {
  test("members are truncated, clamped or defaulted, and the cool-down cap is never below the start", () => {
    const cases: Array<[Record<string, unknown>, Partial<typeof DEFAULTS>]> = [
      [{}, { targetLimit: 5, requestLimit: 8, attemptsPerProvider: 3, accountThrottleSeconds: 10, initialCooldownMs: 30000, maxCooldownMs: 900000, connectTimeoutMs: 12000, totalDeadlineMs: 180000 }],
      [{ maxCooldownMs: 60000, initialCooldownMs: 120000 }, { initialCooldownMs: 120000, maxCooldownMs: 120000 }],
      [{ requestLimit: 7.9 }, { requestLimit: 7 }],
      [{ requestLimit: "9" }, { requestLimit: 8 }],
      [{ targetLimit: 99, attemptsPerProvider: -3, totalDeadlineMs: Infinity }, { targetLimit: 20, attemptsPerProvider: 1, totalDeadlineMs: 180000 }],
      [{ accountThrottleSeconds: 0, connectTimeoutMs: 1 }, { accountThrottleSeconds: 0, connectTimeoutMs: 3000 }],
    ];
    for (const [advanced, expected] of cases) {
      const tuning = failoverTuning({ advanced });
      for (const key of Object.keys(expected) as (keyof typeof DEFAULTS)[]) {
        assert.equal(tuning[key], expected[key], JSON.stringify(advanced) + " " + key);
      }
    }
    assert.deepEqual(failoverTuning({ advanced: [] as unknown as Record<string, unknown> }), DEFAULTS);
  });
});

describe("classification, recovery and scope", () => {
  const incomplete = (status: number) =>
    apiFailure(status, "错误正文超过 8192 字节，已停止读取；不据截断正文自动重试或升级", { errorResponseIncomplete: true, errorResponseStatus: status });
  const cases: Array<[string, unknown, boolean, string, number]> = [
    ["403 insufficient balance", apiFailure(403, "insufficient balance"), false, "quota", 403],
    ["403 other", apiFailure(403, "forbidden"), false, "credentials", 403],
    ["402", apiFailure(402), false, "quota", 402],
    ["429 quota limit", apiFailure(429, "Quota limit reached"), false, "quota", 429],
    ["429 plain", apiFailure(429, "slow down"), false, "rate-limit", 429],
    ["404 model missing", apiFailure(404, "The model `gpt-9` does not exist"), false, "model-missing", 404],
    ["400 模型不存在", apiFailure(400, "模型不存在"), false, "model-missing", 400],
    ["404 other", apiFailure(404, "no route"), false, "request", 404],
    ["503", apiFailure(503), false, "network", 503],
    ["408", apiFailure(408), false, "network", 408],
    ["422", apiFailure(422), false, "request", 422],
    ["ENDPOINT_NOT_FOUND", new Error("ENDPOINT_NOT_FOUND"), false, "request", 0],
    ["NO_KEY", "NO_KEY", false, "request", 0],
    ["TLS", new Error("TRANSPORT_TLS: handshake"), false, "network", 0],
    ["empty body", new Error("EMPTY_RESPONSE_BODY"), false, "network", 0],
    ["stream code", new Error("STREAM_INCOMPLETE"), false, "stream", 0],
    ["after output", apiFailure(503), true, "stream", 503],
    // A large error page still says by its status what went wrong.
    ["large 502", incomplete(502), false, "network", 502],
    ["large 503", incomplete(503), false, "network", 503],
    ["large 429", incomplete(429), false, "rate-limit", 429],
    ["large 401", incomplete(401), false, "credentials", 401],
    ["large 402", incomplete(402), false, "quota", 402],
    ["large 404 naming no model", incomplete(404), false, "request", 404],
    ["large 400 whose text would read as quota", Object.assign(apiFailure(400, "insufficient balance"), { errorResponseIncomplete: true }), false, "request", 400],
  ];
  test("kinds and codes", () => {
    for (const [name, error, emitted, kind, code] of cases) {
      const failure = classifyProviderFailure(error, emitted);
      assert.equal(failure.kind, kind, name);
      assert.equal(failure.code, code, name);
    }
    assert.equal(classifyProviderFailure(apiFailure(429, "", { retryAfter: 5 })).retryAfter, 5);
  });

  test("decisions and breaker scopes", () => {
    const rows: Array<[string, number | undefined, number, string, string]> = [
      ["request", undefined, 0, "throw", "provider"],
      ["stream", undefined, 0, "throw", "model"],
      ["model-missing", undefined, 0, "model-failover", "model"],
      ["credentials", undefined, 0, "failover", "provider"],
      ["quota", undefined, 0, "failover", "provider"],
      ["rate-limit", 30, 0, "failover", "provider"],
      ["rate-limit", 5, 0, "retry", "model"],
      ["rate-limit", 5, 2, "failover", "model"],
      ["network", undefined, 1, "retry", "provider"],
      ["network", undefined, 2, "failover", "provider"],
    ];
    for (const [kind, retryAfter, attempt, decision, scope] of rows) {
      const failure = { kind, code: 0, retryAfter } as Parameters<typeof recoveryDecision>[0];
      assert.equal(recoveryDecision(failure, attempt, DEFAULTS), decision, kind + " " + attempt);
      assert.equal(failureScope(failure, DEFAULTS), scope, kind);
    }
  });

  test("economy upgrade only for a missing model or a short 429 before any output", () => {
    assert.equal(canUpgradeEconomyFailure({ kind: "model-missing", code: 404 }, false, 10), true);
    assert.equal(canUpgradeEconomyFailure({ kind: "model-missing", code: 404 }, true, 10), false);
    assert.equal(canUpgradeEconomyFailure({ kind: "rate-limit", code: 429, retryAfter: 10 }, false, 10), true);
    assert.equal(canUpgradeEconomyFailure({ kind: "rate-limit", code: 429, retryAfter: 6 }, false, 5), false);
    assert.equal(canUpgradeEconomyFailure({ kind: "rate-limit", code: 429 }, false, 10), false);
    assert.equal(canUpgradeEconomyFailure({ kind: "network", code: 503 }, false, 10), false);
  });
});

describe("back-off and Retry-After", () => {
  test("delays", () => {
    assert.equal(nextDelay(0, 0), 0);
    assert.equal(nextDelay(0, 120), 60000);
    assert.equal(nextDelay(3, 1.5), 1500);
    assert.equal(nextDelay(0, undefined, () => 0), 500);
    assert.equal(nextDelay(0, undefined, () => 0.999999) < 1500, true);
    assert.equal(nextDelay(1, undefined, () => 0), 1000);
    assert.equal(nextDelay(-2, undefined, () => 0), 500);
    for (const r of [0, 0.5, 0.999]) assert.equal(nextDelay(5, undefined, () => r) <= 30000, true);
  });

  test("header values", () => {
    const now = Date.UTC(2026, 0, 1);
    assert.equal(parseRetryAfter("1.5", now), 1.5);
    assert.equal(parseRetryAfter(" 120 ", now), 120);
    assert.equal(parseRetryAfter(new Date(now - 5000).toUTCString(), now), 0);
    assert.equal(parseRetryAfter(new Date(now + 30000).toUTCString(), now), 30);
    assert.equal(parseRetryAfter("soon", now), undefined);
    assert.equal(parseRetryAfter("", now), undefined);
    assert.equal(parseRetryAfter(null, now), undefined);
  });
});

describe("aborts the caller did not ask for", () => {
  const abort = (message: string) => Object.assign(new Error(message), { name: "AbortError", retryAfter: 3 });
  test("become network failures that keep the cause", () => {
    const plain = normalizeAbortFailure(abort("The operation was aborted.")) as Error & { cause?: unknown; retryAfter?: number };
    assert.equal(plain.message, "TRANSPORT_NETWORK: 连接在收到完整响应前被中断");
    assert.equal(plain.retryAfter, 3);
    assert.equal((plain.cause as Error).name, "AbortError");
    assert.equal(
      (normalizeAbortFailure(abort("socket hang up"), true) as Error).message,
      "TRANSPORT_NETWORK: 连接在收到完整响应前被中断（已收到部分输出，本次不会自动重放）：socket hang up",
    );
    const other = new Error("API_500");
    assert.equal(normalizeAbortFailure(other), other);
  });
});

describe("the overall deadline", () => {
  test("time spent waiting for an approval is not charged", async () => {
    const clock = new FakeClock();
    const deadline = createRequestDeadline(30000, undefined, clock);
    await clock.advance(10000);
    let approve!: () => void;
    const paused = deadline.pauseFor(() => new Promise<void>((resolve) => (approve = resolve)));
    await clock.advance(20000);
    assert.equal(deadline.signal.aborted, false);
    approve();
    await paused;
    await clock.advance(19999);
    deadline.check();
    assert.equal(deadline.signal.aborted, false);
    await clock.advance(1);
    assert.equal(deadline.expired(), true);
    assert.throws(() => deadline.check(), /^Error: FAILOVER_DEADLINE: 本次模型调用已达到整体时限，已停止请求与切换$/);
    deadline.dispose();
    assert.equal(clock.pending(), 0);
  });

  test("a cancellation by the caller is not an expiry, and a wait ends with it", async () => {
    const clock = new FakeClock();
    const parent = new AbortController();
    const deadline = createRequestDeadline(30000, parent.signal, clock);
    const wait = waitForRetry(5000, deadline.signal, clock);
    parent.abort(new Error("用户取消"));
    await assert.rejects(wait, /用户取消/);
    assert.equal(deadline.expired(), false);
    deadline.dispose();
    assert.equal(clock.pending(), 0);
  });

  test("a wait resolves after its time", async () => {
    const clock = new FakeClock();
    let done = false;
    void waitForRetry(1500, undefined, clock).then(() => (done = true));
    await clock.advance(1499);
    assert.equal(done, false);
    await clock.advance(1);
    assert.equal(done, true);
  });
});

describe("the request reporter", () => {
  test("one event per request with its own usage copy; observer failures are swallowed", async () => {
    const seen: unknown[] = [];
    const warnings: string[] = [];
    const usage = { inputTokens: 1, outputTokens: 2 };
    const report = createRequestReporter((e) => {
      seen.push(e);
      throw new Error("boom");
    }, (m) => warnings.push(m));
    const event = { providerId: "p", model: "m", probe: false, outcome: "success" as const, durationMs: 3, usage };
    report(event);
    report(event);
    usage.inputTokens = 99;
    assert.equal(seen.length, 1);
    assert.deepEqual((seen[0] as typeof event).usage, { inputTokens: 1, outputTokens: 2 });
    assert.deepEqual(warnings, ["请求用量观察回调失败，模型结果保持不变"]);
    const rejecting = createRequestReporter(() => Promise.reject(new Error("later")), (m) => warnings.push(m));
    rejecting(event);
    await settle();
    assert.equal(warnings.length, 2);
  });
});
