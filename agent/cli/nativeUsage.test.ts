import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { UsageBucket, UsageLedger } from "../providers/usageLedger";
import { endpointStatsDay } from "../providers/providerStats";
import { setInvokeBackend } from "../native/invoke";
import { FakeNative } from "../storage/testing/fakeNative";
import { readPersistentItem } from "../storage/persistentKv";
import { nativeUsage } from "./nativeUsage";
import { summarizeUsage } from "./summarizeUsage";

const NOW = Date.UTC(2026, 5, 15, 12); // noon, so the local date is the same in every zone used here
const DAY = 86_400_000;
const day = (back: number) => endpointStatsDay(NOW - back * DAY);

function bucket(partial: Partial<UsageBucket>): UsageBucket {
  return {
    day: day(0),
    purpose: "development",
    providerId: "openai",
    model: "gpt",
    requests: 1,
    failures: 0,
    cancelledRequests: 0,
    inputTokens: 10,
    outputTokens: 5,
    unpricedRequests: 0,
    estimatedRequests: 0,
    cost: 0,
    sessionIds: [],
    ...partial,
  };
}

const ledger = (entries: UsageBucket[]): UsageLedger => ({ entries, expiredRequests: 3, omittedRequests: 1 });

describe("summarizeUsage", () => {
  test("the window counts today with one day and not an entry `days` days old or in the future", () => {
    const l = ledger([bucket({ day: day(0) }), bucket({ day: day(1), purpose: "chat" }), bucket({ day: day(-1), purpose: "memory" })]);
    assert.deepEqual(summarizeUsage(l, "purpose", 1, NOW).rows.map((r) => r.key), ["development"]);
    assert.deepEqual(summarizeUsage(l, "purpose", 2, NOW).rows.map((r) => r.key).sort(), ["chat", "development"]);
  });

  test("rows order by cost, then requests, then key; models of two providers stay apart", () => {
    const l = ledger([
      bucket({ providerId: "a", model: "m", cost: 1, requests: 1 }),
      bucket({ providerId: "b", model: "m", cost: 1, requests: 3 }),
      bucket({ providerId: "b", model: "z", cost: 2 }),
      bucket({ providerId: "a", model: "n", cost: 1, requests: 1 }),
    ]);
    const rows = summarizeUsage(l, "model", 7, NOW).rows;
    assert.deepEqual(rows.map((r) => [r.providerId, r.model]), [["b", "z"], ["b", "m"], ["a", "m"], ["a", "n"]]);
    assert.equal(rows[0]?.key, '["b","z"]');
  });

  test("the day dimension lists every day of the window, oldest first", () => {
    const rows = summarizeUsage(ledger([bucket({ day: day(1), requests: 4 })]), "day", 3, NOW).rows;
    assert.deepEqual(rows.map((r) => [r.key, r.requests]), [[day(2), 0], [day(1), 4], [day(0), 0]]);
  });

  test("sessions without an id are one group", () => {
    const rows = summarizeUsage(
      ledger([bucket({ sessionIds: ["s1"] }), bucket({}), bucket({ requests: 2 })]),
      "session",
      7,
      NOW,
    ).rows;
    assert.deepEqual(rows.map((r) => [r.key, r.sessionId, r.requests]), [["null", undefined, 3], ['"s1"', "s1", 1]]);
  });

  test("bad arguments and unsafe sums throw", () => {
    for (const days of [0, 61, 1.5]) assert.throws(() => summarizeUsage(ledger([]), "purpose", days, NOW), /统计天数必须为 1–60/);
    assert.throws(() => summarizeUsage(ledger([]), "week", 7, NOW), /未知用量统计维度/);
    assert.throws(() => summarizeUsage(ledger([]), "purpose", 7, NaN), /统计日期无效/);
    const big = bucket({ inputTokens: Number.MAX_SAFE_INTEGER });
    assert.throws(() => summarizeUsage(ledger([big, { ...big, purpose: "chat" }]), "model", 7, NOW), /用量汇总超出安全范围/);
  });
});

describe("nativeUsage on the store", () => {
  const native = new FakeNative();
  setInvokeBackend(native.backend);

  test("an empty ledger: the table's heading lines with zeros and the csv summary row", async () => {
    assert.deepEqual(await nativeUsage(), {
      exitCode: 0,
      output:
        "近 7 天；报告内匿名编号；非供应商账单\n" +
        "总成本 ¥0.0000；0 次未定价，实际花费可能更高；0 次估算\n" +
        "过期请求 0；容量淘汰 0\n" +
        "分组\t请求\t失败\t取消\t输入\t输出\t成本\t未定价\t估算\n",
    });
    assert.deepEqual(await nativeUsage(7, "purpose", "csv"), {
      exitCode: 0,
      output:
        "recordType,group,requests,failures,cancelled,inputTokens,outputTokens,cost,unpriced,estimated,days,by,expiredRequests,omittedRequests,identityMode\r\n" +
        "summary,,,,,,,,,,7,purpose,0,0,report-local-anonymous\r\n",
    });
  });

  test("rows are anonymous, numbered in their sorted order; json keeps the ledger's total names", async () => {
    const today = endpointStatsDay(Date.now());
    native.kv.set(
      "quelvarin.usage-ledger.v1",
      JSON.stringify(
        ledger([
          bucket({ day: today, providerId: "secret-gw", model: "cheap", cost: 0.5, unpricedRequests: 0 }),
          bucket({ day: today, providerId: "secret-gw", model: "dear", cost: 2.25, requests: 2, failures: 1, estimatedRequests: 1 }),
        ]),
      ),
    );
    await readPersistentItem("quelvarin.usage-ledger.v1");
    const table = await nativeUsage(7, "model", "table");
    assert.equal(
      table.output.split("\n").slice(1, 2)[0],
      "总成本 ¥2.7500；0 次未定价，实际花费可能更高；1 次估算",
    );
    assert.deepEqual(table.output.split("\n").slice(4), [
      "model-1\t2\t1\t0\t10\t5\t2.25\t0\t1",
      "model-2\t1\t0\t0\t10\t5\t0.5\t0\t0",
      "",
    ]);
    assert.ok(!table.output.includes("secret-gw") && !table.output.includes("dear"));
    const json = JSON.parse((await nativeUsage(7, "model", "json")).output);
    assert.deepEqual(Object.keys(json), ["days", "by", "identityMode", "expiredRequests", "omittedRequests", "total", "rows"]);
    assert.deepEqual(Object.keys(json.total), [
      "requests", "failures", "cancelledRequests", "inputTokens", "outputTokens", "cost", "unpricedRequests", "estimatedRequests",
    ]);
    assert.deepEqual(json.rows[1], {
      group: "model-2", requests: 1, failures: 0, cancelled: 0, inputTokens: 10, outputTokens: 5, cost: 0.5, unpriced: 0, estimated: 0,
    });
    const sessions = await nativeUsage(7, "session", "csv");
    assert.equal(sessions.output.split("\r\n")[2], "usage,unassigned,3,1,0,20,10,2.75,0,1,7,session,3,1,report-local-anonymous");
  });

  test("arguments outside the command line's choices give 2", async () => {
    assert.equal((await nativeUsage(7, "day", "table")).exitCode, 2);
    assert.equal((await nativeUsage(7, "purpose", "xml")).output, "参数无效：days 1–60，by purpose|model|session，format table|json|csv\n");
  });

  test("a damaged ledger fails instead of reading as zero use", async () => {
    native.kv.set("quelvarin.usage-ledger.v1", '{"entries":"no"}');
    await readPersistentItem("quelvarin.usage-ledger.v1");
    await assert.rejects(nativeUsage(), /用量台账结构损坏/);
  });
});
