import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ENDPOINT_STATS_KEY, dayNumber, endpointStatsDay } from "./providerStats";
import { FAILOVER_TRACE_KEY, formatFailoverTrace, type FailoverAttempt, type FailoverTraceRecord } from "./providerFailover";
import { PROBE_LOCK_KEY } from "./providerProbe";
import { Installation } from "./testing/providerHarness";
import { settle } from "./testing/fakeClock";

const DAY = 86_400_000;

function bucket(day: string, extra: Record<string, unknown> = {}) {
  return { providerId: "p", model: "m", day, requests: 1, failures: 0, switchedAway: 0, switchedTo: 0, latencySamples: 0, latencySum: 0, ...extra };
}

describe("endpoint statistics", () => {
  test("dates", () => {
    assert.equal(dayNumber("1970-01-02"), 1);
    assert.ok(Number.isNaN(dayNumber("2026-02-30")));
    assert.ok(Number.isNaN(dayNumber("2026-2-3")));
    const now = new Date(2026, 0, 5, 23, 59).getTime();
    assert.equal(endpointStatsDay(now), "2026-01-05");
  });

  test("switches, latency and the 14-day window", async () => {
    const site = new Installation();
    const win = await site.window();
    const now = site.clock.now();
    const today = endpointStatsDay(now);
    site.store(
      ENDPOINT_STATS_KEY,
      JSON.stringify([
        bucket(endpointStatsDay(now - 14 * DAY)),
        bucket(endpointStatsDay(now - 13 * DAY), { model: "old" }),
        bucket(endpointStatsDay(now + 2 * DAY), { model: "future" }),
        bucket(today, { model: "bad", failures: 2 }),
        "junk",
      ]),
    );
    await win.kv.readPersistentItem(ENDPOINT_STATS_KEY);
    const { stats } = win.parts;
    stats.recordEndpointStat("b", "y", { ok: true, durationMs: 120.5, previous: { providerId: "a", model: "x" } });
    stats.recordEndpointStat("b", "y", { ok: false });
    stats.recordEndpointStat("", "y", { ok: true });
    const list = stats.listEndpointStats();
    assert.deepEqual(list, [
      { providerId: "b", model: "y", day: today, requests: 2, failures: 1, switchedAway: 0, switchedTo: 1, latencySamples: 1, latencySum: 120.5 },
      { providerId: "a", model: "x", day: today, requests: 0, failures: 0, switchedAway: 1, switchedTo: 0, latencySamples: 0, latencySum: 0 },
      bucket(endpointStatsDay(now - 13 * DAY), { model: "old" }),
    ]);
    assert.deepEqual(stats.listEndpointStats("a").length, 1);
  });

  test("windows recording at once lose no count", async () => {
    const site = new Installation();
    const windows = await Promise.all([site.window(), site.window(), site.window()]);
    for (let i = 0; i < 20; i++) for (const w of windows) w.parts.stats.recordEndpointStat("p", "m", { ok: i % 2 === 0, durationMs: 1 });
    for (const w of windows) await w.kv.flushPersistentKv();
    const [row] = JSON.parse(site.native.kv.get(ENDPOINT_STATS_KEY) as string);
    assert.deepEqual([row.requests, row.failures, row.latencySamples, row.latencySum], [60, 30, 60, 60]);
  });

  test("a flush waits at most 250 ms", async () => {
    const site = new Installation();
    const win = await site.window();
    win.env.kv = { ...win.env.kv, flushPersistentKv: () => new Promise<void>(() => undefined) };
    let done = false;
    void win.parts.stats.flushEndpointStats().then(() => (done = true));
    await site.clock.advance(249);
    assert.equal(done, false);
    await site.clock.advance(1);
    assert.equal(done, true);
    assert.deepEqual(win.warnings, ["接入点记录落盘超时，后台继续保存"]);
  });
});

describe("failover history", () => {
  test("the summary of attempts", () => {
    const attempts: FailoverAttempt[] = [
      { providerId: "a", model: "x", outcome: "failed", requests: 3, kind: "network", code: 503, durationMs: 4321.6 },
      { providerId: "a", model: "y", outcome: "skipped", requests: 0, skipReason: "provider-locked" },
      { providerId: "b", model: "z", outcome: "skipped", requests: 1 },
      { providerId: "c", model: "v", outcome: "skipped", requests: 0, skipReason: "capability", detail: "明确不支持图片输入" },
      { providerId: "d", model: "w", outcome: "failed", requests: 1 },
      { providerId: "a", model: "big", outcome: "success", requests: 1, durationMs: 12.4, intent: "economy-upgrade" },
    ];
    assert.equal(
      formatFailoverTrace(attempts, (id) => id.toUpperCase()),
      "A/x 失败 3 次（网络或网关错误 503） [4322 ms] → A/y 跳过（同一供应商已判定整体不可用） → B/z 跳过（该供应商正在冷却） → " +
        "C/v 跳过（该模型不支持本次请求所需能力：明确不支持图片输入） → D/w 失败 1 次（未知原因） → [经济模型受控升级] A/big 成功 [12 ms]",
    );
  });

  test("windows adding records at once lose none", async () => {
    const site = new Installation();
    const windows = await Promise.all([site.window(), site.window(), site.window()]);
    windows.forEach((w, index) => {
      for (let n = 0; n < 10; n++) {
        w.parts.history.recordFailoverTrace({
          at: index + "-" + n,
          requestedProviderId: "a",
          requestedModel: "x",
          settledProviderId: "b",
          settledModel: "y",
          switched: true,
          summary: "s",
          attempts: [],
        });
      }
    });
    for (const w of windows) await w.kv.flushPersistentKv();
    const stored = JSON.parse(site.native.kv.get(FAILOVER_TRACE_KEY) as string) as FailoverTraceRecord[];
    assert.equal(stored.length, 30);
    assert.equal(new Set(stored.map((r) => r.at)).size, 30);
  });

  test("newest first, at most 50, damaged entries dropped", async () => {
    const site = new Installation();
    const win = await site.window();
    site.store(FAILOVER_TRACE_KEY, JSON.stringify([{ attempts: "no" }, 7]));
    await win.kv.readPersistentItem(FAILOVER_TRACE_KEY);
    const record = (n: number): FailoverTraceRecord => ({
      at: "t" + n,
      requestedProviderId: "a",
      requestedModel: "x",
      settledProviderId: "a",
      settledModel: "x",
      switched: false,
      summary: "s",
      attempts: [],
    });
    let list: FailoverTraceRecord[] = [];
    for (let n = 1; n <= 51; n++) list = win.parts.history.recordFailoverTrace(record(n));
    assert.equal(list.length, 50);
    assert.equal(list[0]?.at, "t51");
    assert.equal(list[49]?.at, "t2");
  });
});

describe("probe leases", () => {
  test("one probe per provider: joined in a window, refused in another, renewed while it runs", async () => {
    const site = new Installation();
    const [w1, w2] = await Promise.all([site.window(), site.window()]);
    let finish!: (v: string) => void;
    let runs = 0;
    const probe = () => {
      runs++;
      return new Promise<string>((resolve) => (finish = resolve));
    };
    const first = w1.parts.probes.probeOnce("p", probe);
    const joined = w1.parts.probes.probeOnce("p", probe);
    await settle();
    await assert.rejects(w2.parts.probes.probeOnce("p", probe), (e: Error) => e.name === "ProbeBusyError" && e.message === "PROBE_BUSY: 此供应商正在其他窗口测试连接，请稍后重试");
    // Other providers are independent.
    assert.equal(await w2.parts.probes.probeOnce("q", async () => "q"), "q");
    await site.clock.advance(12000);
    const lease = JSON.parse(site.native.kv.get(PROBE_LOCK_KEY) as string).p;
    assert.equal(lease.expiresAt, site.clock.now() - 2000 + 15000, "renewed at 10 s");
    finish("ok");
    assert.deepEqual(await Promise.all([first, joined]), ["ok", "ok"]);
    assert.equal(runs, 1);
    await settle();
    assert.deepEqual(JSON.parse(site.native.kv.get(PROBE_LOCK_KEY) as string), {});
    assert.equal(site.clock.pending(), 0);
  });

  test("a lost lease stops the probe; a crashed window's lease runs out", async () => {
    const site = new Installation();
    const [w1, w2] = await Promise.all([site.window(), site.window()]);
    let seen: AbortSignal | undefined;
    const running = w1.parts.probes.probeOnce("p", (signal) => {
      seen = signal;
      return new Promise<string>((_, reject) => signal.addEventListener("abort", () => reject(signal.reason)));
    });
    await settle();
    site.store(PROBE_LOCK_KEY, JSON.stringify({ p: { owner: "someone-else", expiresAt: site.clock.now() + 60000 } }));
    await site.clock.advance(5000);
    await assert.rejects(running, /探活租约丢失，已停止测试/);
    assert.equal(seen?.aborted, true);
    assert.deepEqual(w1.warnings, ["探活租约释放失败，将在到期后恢复"]);
    await site.clock.advance(60001);
    assert.equal(await w2.parts.probes.probeOnce("p", async () => "after"), "after");
    assert.equal(await w2.parts.probes.updateProbeLease("__proto__", "o", "acquire"), true);
    assert.deepEqual(Object.keys(JSON.parse(site.native.kv.get(PROBE_LOCK_KEY) as string)), ["__proto__"]);
  });
});
