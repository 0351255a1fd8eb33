// `quelvarin usage`: the local usage summary as a table, JSON or CSV text. Provider,
// model and session names never appear; each group is numbered within this one report.

import { readUsageLedger } from "../providers/usageLedger";
import { REPORT_IDENTITY_MODE, reportIdentity } from "../storage/reportIdentity";
import { initializeNativeCore } from "./nativeCore";
import { USAGE_COUNTERS, isUsageDays, summarizeUsage, type UsageCounters } from "./summarizeUsage";

const CLI_DIMENSIONS = ["purpose", "model", "session"];
const FORMATS = ["table", "json", "csv"];
const MSG_BAD_ARGUMENTS = "参数无效：days 1–60，by purpose|model|session，format table|json|csv\n";

export interface UsageReportRow {
  group: string;
  requests: number;
  failures: number;
  cancelled: number;
  inputTokens: number;
  outputTokens: number;
  cost: number;
  unpriced: number;
  estimated: number;
}

export interface CliUsageResult {
  exitCode: number;
  output: string;
}

const CSV_HEADER = [
  "recordType", "group", "requests", "failures", "cancelled", "inputTokens", "outputTokens", "cost",
  "unpriced", "estimated", "days", "by", "expiredRequests", "omittedRequests", "identityMode",
];
const TABLE_HEADER = "分组\t请求\t失败\t取消\t输入\t输出\t成本\t未定价\t估算";

function rowFields(row: UsageReportRow): Array<string | number> {
  return [row.group, row.requests, row.failures, row.cancelled, row.inputTokens, row.outputTokens, row.cost, row.unpriced, row.estimated];
}

export function cliUsage(days: number, by: string, format: string): CliUsageResult {
  if (!isUsageDays(days) || CLI_DIMENSIONS.indexOf(by) < 0 || FORMATS.indexOf(format) < 0) {
    return { exitCode: 2, output: MSG_BAD_ARGUMENTS };
  }
  const summary = summarizeUsage(readUsageLedger(), by, days);
  const identity = reportIdentity();
  const rows: UsageReportRow[] = summary.rows.map((row) => ({
    group:
      by === "purpose"
        ? row.key
        : by === "session" && row.sessionId === undefined
          ? "unassigned"
          : by + "-" + identity(row.key),
    requests: row.requests,
    failures: row.failures,
    cancelled: row.cancelledRequests,
    inputTokens: row.inputTokens,
    outputTokens: row.outputTokens,
    cost: row.cost,
    unpriced: row.unpricedRequests,
    estimated: row.estimatedRequests,
  }));
  const meta = {
    days,
    by,
    identityMode: REPORT_IDENTITY_MODE,
    expiredRequests: summary.expiredRequests,
    omittedRequests: summary.omittedRequests,
  };
  const total = {} as UsageCounters;
  for (const counter of USAGE_COUNTERS) total[counter] = summary.total[counter];

  if (format === "json") {
    return { exitCode: 0, output: JSON.stringify({ ...meta, total, rows }, null, 2) + "\n" };
  }
  if (format === "csv") {
    const tail = [meta.days, meta.by, meta.expiredRequests, meta.omittedRequests, meta.identityMode];
    const lines = [CSV_HEADER.join(","), ["summary", "", "", "", "", "", "", "", "", "", ...tail].join(",")];
    for (const row of rows) lines.push(["usage", ...rowFields(row), ...tail].join(","));
    return { exitCode: 0, output: lines.map((line) => line + "\r\n").join("") };
  }
  const lines = [
    "近 " + days + " 天；报告内匿名编号；非供应商账单",
    "总成本 ¥" + total.cost.toFixed(4) + "；" + total.unpricedRequests + " 次未定价，实际花费可能更高；" + total.estimatedRequests + " 次估算",
    "过期请求 " + meta.expiredRequests + "；容量淘汰 " + meta.omittedRequests,
    TABLE_HEADER,
  ];
  for (const row of rows) lines.push(rowFields(row).join("\t"));
  return { exitCode: 0, output: lines.map((line) => line + "\n").join("") };
}

// Reads only: the store is opened but never flushed.
export async function nativeUsage(days = 7, by = "purpose", format = "table"): Promise<CliUsageResult> {
  await initializeNativeCore();
  return cliUsage(days, by, format);
}
