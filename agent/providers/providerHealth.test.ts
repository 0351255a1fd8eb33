import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ENDPOINT_HEALTH_KEY, endpointKey } from "./providerHealth";
import { ENDPOINT_STATS_KEY } from "./providerStats";
import { Installation } from "./testing/providerHarness";

const NETWORK = { kind: "network" as const, code: 503 };

async function setup() {
  const site = new Installation();
  const win = await site.window();
  return { site, win, health: win.parts.health, clock: site.clock };
}

describe("breakers", () => {
  test("three network failures open a provider for 30 s; one 401 opens it at once", async () => {
    const { win, health, clock } = await setup();
    health.failEndpoint("a", NETWORK);
    health.failEndpoint("a", NETWORK);
    assert.equal(health.getEndpointHealth("a").status, "closed");
    const open = health.failEndpoint("a", NETWORK);
    assert.equal(open.status, "open");
    assert.equal(open.openUntil, clock.now() + 30000);
    assert.equal(open.rev, 3);
    assert.equal(health.failEndpoint("b", { kind: "credentials", code: 401 }).status, "open");
    await clock.advance(29999);
    assert.equal(health.getEndpointHealth("a").status, "open");
    await clock.advance(1);
    assert.equal(health.getEndpointHealth("a").status, "half-open");
    // Reading a passed cool-down changes nothing stored.
    assert.equal(JSON.parse(win.kv.persistentGetItem(ENDPOINT_HEALTH_KEY) as string).a.status, "open");
  });

  test("Retry-After sets the cool-down up to the cap", async () => {
    const rows: Array<[number | undefined, number]> = [
      [120, 120000],
      [2000, 900000],
      [undefined, 30000],
    ];
    for (const [retryAfter, ms] of rows) {
      const { health, clock } = await setup();
      const record = health.failEndpoint("p", { kind: "rate-limit", code: 429, retryAfter });
      assert.equal((record.openUntil as number) - clock.now(), ms, String(retryAfter));
    }
  });

  test("each half-open failure doubles the cool-down, the fifth reaches the 900 s cap; a success closes", async () => {
    const { health, clock } = await setup();
    health.failEndpoint("p", { kind: "credentials", code: 401 });
    const lengths: number[] = [];
    for (let i = 0; i < 6; i++) {
      await clock.advance(1_000_000);
      assert.equal(health.getEndpointHealth("p").status, "half-open");
      const record = health.failEndpoint("p", NETWORK);
      lengths.push((record.openUntil as number) - clock.now());
    }
    assert.deepEqual(lengths, [60000, 120000, 240000, 480000, 900000, 900000]);
    // A failure while still open moves the end without doubling.
    await clock.advance(1000);
    assert.equal((health.failEndpoint("p", NETWORK).openUntil as number) - clock.now(), 900000);
    const closed = health.succeedEndpoint("p", 120);
    assert.deepEqual(
      { status: closed.status, failures: closed.consecutiveFailures, cooldown: closed.cooldownMs, lastError: closed.lastError, until: closed.openUntil },
      { status: "closed", failures: 0, cooldown: 30000, lastError: undefined, until: undefined },
    );
  });

  test("a quota failure stays open until the stored reset time", async () => {
    const { site, health, clock } = await setup();
    site.settings.overrides.q = { quotaResetAt: new Date(clock.now() + 7_200_000).toISOString() };
    health.recordProviderFailure("q", { kind: "quota", code: 402 }, { model: "m", healthScope: "provider" });
    assert.equal(health.getEndpointHealth("q").openUntil, clock.now() + 7_200_000);
    assert.equal(health.isProviderRouteUnavailable("q"), "balance");
  });

  test("latency samples: lower median, at most 20", async () => {
    const { health } = await setup();
    let record = health.succeedEndpoint("p", 100);
    for (const ms of [300, 200, 400]) record = health.succeedEndpoint("p", ms);
    assert.equal(record.latencyP50, 200);
    for (let i = 0; i < 16; i++) record = health.succeedEndpoint("p", 1000);
    assert.equal(record.samples.length, 20);
    assert.equal(record.samples[0], 100);
    record = health.succeedEndpoint("p", 1000);
    assert.deepEqual([record.samples.length, record.samples[0]], [20, 300]);
  });

  test("stored damage and legacy data", async () => {
    const { site, win, health, clock } = await setup();
    site.store(ENDPOINT_HEALTH_KEY, JSON.stringify({ x: { status: "weird", consecutiveFailures: 9 }, y: { status: "open", cooldownMs: 1, rev: -2 } }));
    await win.kv.readPersistentItem(ENDPOINT_HEALTH_KEY);
    assert.equal(health.getEndpointHealth("x").status, "closed");
    assert.equal(health.getEndpointHealth("x").consecutiveFailures, 0);
    const y = health.getEndpointHealth("y");
    assert.deepEqual([y.status, y.cooldownMs, y.rev], ["half-open", 30000, 0]);

    site.settings.overrides.old = { failureCount: 4 };
    const legacy = health.getProviderHealth("old");
    assert.deepEqual([legacy.status, legacy.consecutiveFailures, legacy.lastError], ["open", 4, { kind: "network", code: 503 }]);
    assert.equal(legacy.openUntil, clock.now() + 30000);
    assert.equal(health.getFailureCount("old"), 4);

    site.settings.overrides.broke = { balance: 0 };
    assert.equal(health.isProviderRouteUnavailable("broke"), "balance");
    // A provider that answers again no longer counts as exhausted.
    health.recordProviderSuccess("broke", 50, { model: "m" });
    assert.deepEqual(site.settings.overrides.broke, { failureCount: 0 });
    assert.equal(health.getProviderHealth("broke").status, "closed");
  });

  test("failures of one model trip only that model's breaker, and statistics count every request", async () => {
    const { win, health } = await setup();
    const count = health.recordProviderFailure("p", { kind: "stream", code: 0 }, { model: "m1", healthScope: "model", durationMs: 10 });
    assert.equal(count, 1);
    assert.equal(health.recordProviderFailure("p", { kind: "request", code: 400 }, { model: "m1", healthScope: "none" }), 0);
    assert.equal(health.getEndpointHealth("p").rev, 0);
    assert.equal(health.getEndpointHealth(endpointKey("p", " m1 ")).consecutiveFailures, 1);
    health.recordModelFailure("p", "m1", { kind: "rate-limit", code: 429 });
    assert.equal(health.isModelRouteUnavailable("p", "m1"), true);
    assert.equal(health.isProviderRouteUnavailable("p"), null);
    await win.kv.flushPersistentKv();
    const stats = JSON.parse(win.kv.persistentGetItem(ENDPOINT_STATS_KEY) as string);
    assert.equal(stats[0].requests, 2);
    assert.equal(stats[0].failures, 2);
  });
});

describe("several windows share the breakers", () => {
  test("no failure is lost when three windows record at once", async () => {
    const site = new Installation();
    const windows = await Promise.all([site.window(), site.window(), site.window()]);
    for (let round = 0; round < 10; round++) {
      for (const w of windows) {
        w.parts.health.failEndpoint(endpointKey("p", "m"), NETWORK);
        w.parts.health.recordProviderFailure("shared", NETWORK, { model: "m", healthScope: "provider" });
      }
    }
    for (const w of windows) await w.kv.flushPersistentKv();
    const stored = JSON.parse(site.native.kv.get(ENDPOINT_HEALTH_KEY) as string);
    assert.equal(stored["p::m"].consecutiveFailures, 30);
    assert.equal(stored["p::m"].rev, 30);
    assert.equal(stored.shared.consecutiveFailures, 30);
    const stats = JSON.parse(site.native.kv.get(ENDPOINT_STATS_KEY) as string);
    assert.equal(stats[0].requests, 30);
    assert.equal(stats[0].failures, 30);
    assert.ok(site.native.callsOf("persistent_kv_compare_exchange").length > 60, "conflicting exchanges were retried");
  });
});
