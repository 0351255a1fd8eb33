// The usage summary shared by the desktop's usage view and `quelvarin usage`: the ledger's
// daily buckets of the last 1 to 60 statistics days, added up by one dimension.

import { dayNumber, endpointStatsDay } from "../providers/providerStats";
import type { UsageLedger } from "../providers/usageLedger";

export const USAGE_DIMENSIONS = ["purpose", "model", "provider", "session", "day"] as const;
export type UsageDimension = (typeof USAGE_DIMENSIONS)[number];

export const USAGE_COUNTERS = [
  "requests",
  "failures",
  "cancelledRequests",
  "inputTokens",
  "outputTokens",
  "cost",
  "unpricedRequests",
  "estimatedRequests",
] as const;
export type UsageCounter = (typeof USAGE_COUNTERS)[number];
export type UsageCounters = Record<UsageCounter, number>;

export interface UsageSummaryRow extends UsageCounters {
  key: string;
  providerId?: string;
  model?: string;
  sessionId?: string;
}

export interface UsageSummary {
  days: number;
  total: UsageCounters;
  rows: UsageSummaryRow[];
  expiredRequests: number;
  omittedRequests: number;
}

export const MSG_BAD_DAYS = "统计天数必须为 1–60";
const MSG_BAD_DIMENSION = "未知用量统计维度";
const MSG_BAD_TODAY = "统计日期无效";
const MSG_OUT_OF_RANGE = "用量汇总超出安全范围";
const DAY_MS = 86_400_000;

export function isUsageDays(days: unknown): days is number {
  return typeof days === "number" && Number.isInteger(days) && days >= 1 && days <= 60;
}

function zeroCounters(): UsageCounters {
  return { requests: 0, failures: 0, cancelledRequests: 0, inputTokens: 0, outputTokens: 0, cost: 0, unpricedRequests: 0, estimatedRequests: 0 };
}

function dateOf(ordinal: number): string {
  return new Date(ordinal * DAY_MS).toISOString().slice(0, 10);
}

function add(target: UsageCounters, source: UsageCounters): void {
  for (const counter of USAGE_COUNTERS) {
    const sum = target[counter] + source[counter];
    const sound = counter === "cost" ? Number.isFinite(sum) : Number.isSafeInteger(sum);
    if (!sound) throw new Error(MSG_OUT_OF_RANGE);
    target[counter] = sum;
  }
}

export function summarizeUsage(ledger: UsageLedger, by: string, days = 7, now: number = Date.now()): UsageSummary {
  if (!isUsageDays(days)) throw new Error(MSG_BAD_DAYS);
  if ((USAGE_DIMENSIONS as readonly string[]).indexOf(by) < 0) throw new Error(MSG_BAD_DIMENSION);
  const today = dayNumber(endpointStatsDay(now));
  if (!Number.isFinite(today)) throw new Error(MSG_BAD_TODAY);

  const rows = new Map<string, UsageSummaryRow>();
  if (by === "day") {
    for (let back = days - 1; back >= 0; back--) {
      const key = dateOf(today - back);
      rows.set(key, { key, ...zeroCounters() });
    }
  }
  const total = zeroCounters();
  for (const entry of ledger.entries) {
    const age = today - dayNumber(entry.day);
    if (!(age >= 0 && age < days)) continue;
    const session = entry.sessionIds[0];
    let key: string;
    if (by === "purpose") key = entry.purpose;
    else if (by === "provider") key = entry.providerId;
    else if (by === "day") key = entry.day;
    else if (by === "model") key = JSON.stringify([entry.providerId, entry.model]);
    else key = JSON.stringify(session ?? null);
    let row = rows.get(key);
    if (!row) {
      row = { key, ...zeroCounters() };
      if (by === "model") {
        row.providerId = entry.providerId;
        row.model = entry.model;
      }
      if (by === "session" && session !== undefined) row.sessionId = session;
      rows.set(key, row);
    }
    add(total, entry);
    add(row, entry);
  }

  const sorted = Array.from(rows.values());
  if (by === "day") sorted.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  else sorted.sort((a, b) => b.cost - a.cost || b.requests - a.requests || a.key.localeCompare(b.key));
  return { days, total, rows: sorted, expiredRequests: ledger.expiredRequests, omittedRequests: ledger.omittedRequests };
}
