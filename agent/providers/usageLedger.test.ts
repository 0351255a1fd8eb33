import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { RequestCompletedEvent } from "./failoverPolicy";
import { endpointStatsDay } from "./providerStats";
import { createTaskUsageBudgetIn } from "./taskUsageBudget";
import { USAGE_BUDGET_KEY, evaluateUsageBudget, isUsageBudgetStop, parseUsageBudget } from "./usageBudget";
import { MAX_USAGE_BUCKETS, USAGE_LEDGER_KEY, appendUsage, parseUsageLedger, type UsageBucket, type UsageLedger } from "./usageLedger";
import { Installation } from "./testing/providerHarness";
import { settle } from "./testing/fakeClock";

const DAY = 86_400_000;
const NOW = new Date(2026, 5, 15, 12, 0).getTime();
const EMPTY: UsageLedger = { entries: [], expiredRequests: 0, omittedRequests: 0 };
const PRICES = { inputPerMillion: 2, outputPerMillion: 8 };

function event(extra: Partial<RequestCompletedEvent> = {}): RequestCompletedEvent {
  return { providerId: "p", model: "m", probe: false, outcome: "success", durationMs: 5, usage: { inputTokens: 1000, outputTokens: 500 }, ...extra };
}

function bucket(extra: Partial<UsageBucket> = {}): UsageBucket {
  return {
    day: endpointStatsDay(NOW),
    purpose: "development",
    providerId: "p",
    model: "m",
    requests: 1,
    failures: 0,
    cancelledRequests: 0,
    inputTokens: 0,
    outputTokens: 0,
    unpricedRequests: 0,
    estimatedRequests: 0,
    cost: 0,
    sessionIds: [],
    ...extra,
  };
}

describe("recording", () => {
  test("buckets by day, purpose, provider, model and session", () => {
    let ledger = appendUsage(EMPTY, event(), "development", "s1", PRICES, NOW);
    ledger = appendUsage(ledger, event(), "development", "s1", PRICES, NOW);
    ledger = appendUsage(ledger, event(), "development", "s2", PRICES, NOW);
    ledger = appendUsage(ledger, event({ probe: true }), "development", undefined, PRICES, NOW);
    ledger = appendUsage(ledger, event(), "chat", "s1", null, NOW);
    ledger = appendUsage(ledger, event({ outcome: "failure", usage: undefined }), "chat", "s1", null, NOW);
    ledger = appendUsage(ledger, event({ outcome: "failure", usage: undefined }), "generation", undefined, PRICES, NOW);
    ledger = appendUsage(ledger, event({ outcome: "cancelled", usage: undefined }), "review", undefined, PRICES, NOW);
    ledger = appendUsage(ledger, event({ usage: { inputTokens: 10, outputTokens: 10, estimated: true } }), "review", undefined, PRICES, NOW);
    const cost = (1000 * 2 + 500 * 8) / 1e6;
    assert.deepEqual(ledger.entries, [
      bucket({ purpose: "review", requests: 2, cancelledRequests: 1, inputTokens: 10, outputTokens: 10, estimatedRequests: 1, cost: (10 * 2 + 10 * 8) / 1e6 }),
      bucket({ purpose: "generation", failures: 1, unpricedRequests: 1, estimatedRequests: 1 }),
      bucket({ purpose: "chat", requests: 2, failures: 1, inputTokens: 1000, outputTokens: 500, unpricedRequests: 1, sessionIds: ["s1"] }),
      bucket({ purpose: "probe", inputTokens: 1000, outputTokens: 500, cost }),
      bucket({ inputTokens: 1000, outputTokens: 500, cost, sessionIds: ["s2"] }),
      bucket({ requests: 2, inputTokens: 2000, outputTokens: 1000, cost: 2 * cost, sessionIds: ["s1"] }),
    ]);
    assert.deepEqual(parseUsageLedger(JSON.stringify(ledger)), ledger);
  });

  test("age and capacity limits keep their requests counted", () => {
    const old = (days: number, model: string) => bucket({ day: endpointStatsDay(NOW - days * DAY), model, requests: 3 });
    let ledger = appendUsage({ entries: [old(59, "a"), old(60, "b")], expiredRequests: 1, omittedRequests: 0 }, event(), "chat", undefined, PRICES, NOW);
    assert.deepEqual(ledger.entries.map((b) => b.model), ["m", "a"]);
    assert.equal(ledger.expiredRequests, 4);
    const full = Array.from({ length: MAX_USAGE_BUCKETS }, (_, i) => bucket({ model: "m" + i, requests: 2 }));
    ledger = appendUsage({ entries: full, expiredRequests: 0, omittedRequests: 5 }, event({ model: "new" }), "chat", undefined, PRICES, NOW);
    assert.equal(ledger.entries.length, MAX_USAGE_BUCKETS);
    assert.equal(ledger.entries[0]?.model, "new");
    assert.equal(ledger.entries[MAX_USAGE_BUCKETS - 1]?.model, "m" + (MAX_USAGE_BUCKETS - 2));
    assert.equal(ledger.omittedRequests, 7);
  });

  test("invalid events and unsafe totals are refused", () => {
    const rows: Array<[() => unknown, string]> = [
      [() => appendUsage(EMPTY, event(), "other", undefined, PRICES, NOW), "用量记录标识无效"],
      [() => appendUsage(EMPTY, event({ model: "" }), "chat", undefined, PRICES, NOW), "用量记录标识无效"],
      [() => appendUsage(EMPTY, event(), "chat", "x".repeat(257), PRICES, NOW), "用量记录标识无效"],
      [() => appendUsage(EMPTY, event({ outcome: "done" as never }), "chat", undefined, PRICES, NOW), "用量结果无效"],
      [() => appendUsage(EMPTY, event({ usage: { inputTokens: -1, outputTokens: 0 } }), "chat", undefined, PRICES, NOW), "用量 token 数无效"],
      [() => appendUsage(EMPTY, event(), "chat", undefined, PRICES, NaN), "用量日期无效"],
      [
        () => appendUsage({ ...EMPTY, entries: [bucket({ purpose: "chat", requests: 1, inputTokens: Number.MAX_SAFE_INTEGER })] }, event(), "chat", undefined, PRICES, NOW),
        "用量累计超出安全范围",
      ],
      [() => appendUsage({ ...EMPTY, expiredRequests: Number.MAX_SAFE_INTEGER, entries: [bucket({ day: "2000-01-01" })] }, event(), "chat", undefined, PRICES, NOW), "用量省略计数超出安全范围"],
    ];
    for (const [run, message] of rows) assert.throws(run, { message });
  });

  test("damaged stored ledgers", () => {
    const rows: Array<[string, string]> = [
      ["x".repeat(8_388_609), "用量台账超过读取上限"],
      ["[]", "用量台账结构损坏"],
      [JSON.stringify({ entries: [], expiredRequests: -1, omittedRequests: 0 }), "用量台账结构损坏"],
      [JSON.stringify({ entries: [bucket({ failures: 2 })], expiredRequests: 0, omittedRequests: 0 }), "用量台账记录损坏"],
      [JSON.stringify({ entries: [bucket({ unpricedRequests: 1, failures: 1 })], expiredRequests: 0, omittedRequests: 0 }), "用量台账记录损坏"],
      [JSON.stringify({ entries: [bucket({ day: "2026-02-30" })], expiredRequests: 0, omittedRequests: 0 }), "用量台账记录损坏"],
      [JSON.stringify({ entries: [bucket({ sessionIds: ["a", "b"] })], expiredRequests: 0, omittedRequests: 0 }), "用量台账记录损坏"],
      [JSON.stringify({ entries: [bucket(), bucket()], expiredRequests: 0, omittedRequests: 0 }), "用量台账包含重复桶"],
    ];
    for (const [text, message] of rows) assert.throws(() => parseUsageLedger(text), { message });
    assert.throws(() => parseUsageLedger("{"), SyntaxError);
    const extra = parseUsageLedger(JSON.stringify({ entries: [{ ...bucket(), note: 1 }], expiredRequests: 0, omittedRequests: 0, x: 2 }));
    assert.deepEqual(extra, { entries: [bucket()], expiredRequests: 0, omittedRequests: 0 });
  });

  test("a damaged ledger is reported and kept; windows recording at once lose nothing", async () => {
    const site = new Installation();
    site.settings.prices["p::m"] = PRICES;
    const windows = await Promise.all([site.window(), site.window(), site.window()]);
    for (let i = 0; i < 20; i++) for (const w of windows) w.parts.accountRequestUsage(event(), "development", "s");
    for (const w of windows) await w.kv.flushPersistentKv();
    const ledger = parseUsageLedger(site.native.kv.get(USAGE_LEDGER_KEY) as string);
    assert.equal(ledger.entries[0]?.requests, 60);
    assert.equal(ledger.entries[0]?.inputTokens, 60000);

    site.store(USAGE_LEDGER_KEY, "{broken");
    const w = windows[0] as (typeof windows)[number];
    await w.kv.readPersistentItem(USAGE_LEDGER_KEY);
    w.parts.accountRequestUsage(event(), "development");
    await settle();
    assert.equal(site.native.kv.get(USAGE_LEDGER_KEY), "{broken");
    assert.ok(w.kv.persistenceIssues().some((i) => i.key === USAGE_LEDGER_KEY && i.message === "本次请求未记入用量台账，统计可能不完整；原账本已保留"));
    site.store(USAGE_BUDGET_KEY, JSON.stringify({ daily: 100 }));
    await w.kv.readPersistentItem(USAGE_BUDGET_KEY);
    assert.throws(() => w.parts.budgets.assertGlobalUsageBudget(), SyntaxError);
  });
});

describe("daily and monthly budgets", () => {
  test("stored budgets", () => {
    assert.deepEqual(parseUsageBudget(null), {});
    assert.deepEqual(parseUsageBudget('{"daily":0,"task":1.5}'), { daily: 0, task: 1.5 });
    assert.throws(() => parseUsageBudget('{"daily":1,"weekly":2}'), { message: "用量预算配置损坏" });
    assert.throws(() => parseUsageBudget("[1]"), { message: "用量预算配置损坏" });
    assert.throws(() => parseUsageBudget("{"), { message: "用量预算配置损坏" });
    assert.throws(() => parseUsageBudget('{"monthly":-1}'), { message: "预算必须为非负有限金额" });
    assert.throws(() => parseUsageBudget('{"task":"3"}'), { message: "预算必须为非负有限金额" });
  });

  test("near, reached, and the calendar month", () => {
    const today = endpointStatsDay(NOW);
    const entries = [
      bucket({ cost: 8, unpricedRequests: 1 }),
      bucket({ day: today.slice(0, 8) + "01", model: "early", cost: 3 }),
      bucket({ day: endpointStatsDay(NOW - 20 * DAY), model: "last-month", cost: 50 }),
      bucket({ day: endpointStatsDay(NOW + 3 * DAY), model: "future", cost: 50 }),
    ];
    const rows = evaluateUsageBudget({ daily: 10, monthly: 11 }, { entries, expiredRequests: 0, omittedRequests: 0 }, NOW);
    assert.deepEqual(rows, [
      { scope: "daily", limit: 10, spent: 8, unpriced: 1, blocked: false, near: true },
      { scope: "monthly", limit: 11, spent: 11, unpriced: 1, blocked: true, near: false },
    ]);
  });

  test("the check before a request: a zero daily budget blocks even an empty ledger", async () => {
    const site = new Installation();
    const w = await site.window();
    w.parts.budgets.assertGlobalUsageBudget();
    site.store(USAGE_BUDGET_KEY, JSON.stringify({ daily: 0 }));
    await w.kv.readPersistentItem(USAGE_BUDGET_KEY);
    assert.throws(() => w.parts.budgets.assertGlobalUsageBudget(), (e: Error & { scope: string }) => {
      assert.equal(e.name, "UsageBudgetExceeded");
      assert.equal(e.scope, "daily");
      assert.equal(e.message, "日预算已达上限（已计价 ¥0.0000 / ¥0.0000），已阻断新请求。请在用量设置调整预算。");
      assert.equal(isUsageBudgetStop(e), true);
      return true;
    });
    site.store(USAGE_BUDGET_KEY, JSON.stringify({ monthly: 10 }));
    const spent = bucket({ day: endpointStatsDay(site.clock.now()), cost: 10 });
    site.store(USAGE_LEDGER_KEY, JSON.stringify({ entries: [spent], expiredRequests: 0, omittedRequests: 0 }));
    await w.kv.readPersistentItem(USAGE_BUDGET_KEY);
    await w.kv.readPersistentItem(USAGE_LEDGER_KEY);
    assert.throws(() => w.parts.budgets.assertGlobalUsageBudget(), { message: "月预算已达上限（已计价 ¥10.0000 / ¥10.0000），已阻断新请求。请在用量设置调整预算。" });
  });
});

describe("the task budget", () => {
  test("one shared decision raises the ceiling by one step; a refusal stops the run", async () => {
    const site = new Installation();
    site.store(USAGE_BUDGET_KEY, JSON.stringify({ task: 1 }));
    site.settings.prices["p::m"] = { inputPerMillion: 1_000_000, outputPerMillion: 0 };
    const w = await site.window();
    const asked: unknown[] = [];
    let answer!: (ok: boolean) => void;
    const budget = createTaskUsageBudgetIn(w.env, (snapshot) => {
      asked.push(snapshot);
      return new Promise<boolean>((resolve) => (answer = resolve));
    });
    assert.deepEqual(budget.snapshot(), { spent: 0, limit: 1, unpriced: 0 });
    await budget.beforeRequest();
    budget.observe(event({ usage: { inputTokens: 1.2 as number, outputTokens: 0 } }));
    budget.observe(event({ model: "unpriced" }));
    budget.observe(event({ outcome: "failure" }));
    const waiting = [budget.beforeRequest(), budget.beforeRequest()];
    const leaving = new AbortController();
    const third = budget.beforeRequest(leaving.signal);
    leaving.abort(new Error("left"));
    await assert.rejects(third, /left/);
    await settle();
    assert.deepEqual(asked, [{ spent: 1.2, limit: 1, unpriced: 1 }]);
    answer(true);
    await Promise.all(waiting);
    assert.equal(budget.ceiling, 2.2);
    budget.observe(event({ usage: { inputTokens: 1, outputTokens: 0 } }));
    const refused = budget.beforeRequest();
    await settle();
    answer(false);
    await assert.rejects(refused, { name: "TaskBudgetPaused", message: "单任务成本已达上限，任务已停止；已执行的操作保留。" });
    await assert.rejects(budget.beforeRequest(), { name: "TaskBudgetPaused" });
    assert.equal(asked.length, 2);
  });

  test("without a stored task amount there is no ceiling; without a decision the run stops", async () => {
    const site = new Installation();
    const w = await site.window();
    const open = createTaskUsageBudgetIn(w.env);
    assert.equal(open.snapshot(), undefined);
    await open.beforeRequest();
    site.store(USAGE_BUDGET_KEY, JSON.stringify({ task: 0 }));
    await w.kv.readPersistentItem(USAGE_BUDGET_KEY);
    await assert.rejects(createTaskUsageBudgetIn(w.env).beforeRequest(), { name: "TaskBudgetPaused" });
    site.store(USAGE_BUDGET_KEY, '{"task":1,"x":1}');
    await w.kv.readPersistentItem(USAGE_BUDGET_KEY);
    assert.throws(() => createTaskUsageBudgetIn(w.env), { message: "用量预算配置损坏" });
  });
});
