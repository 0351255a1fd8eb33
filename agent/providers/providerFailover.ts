// The history of chat calls that switched targets or hit their deadline, newest first,
// for the model centre and the support reports, and the one-line summary of a call's
// attempts that failures carry.

import type { FailureKind } from "./failoverPolicy";
import { defaultProviderEnv, isPlainObject, parseJsonOr, type ProviderEnv } from "./providerEnv";

export const FAILOVER_TRACE_KEY = "quelvarin.failover-trace.v1";
export const MAX_FAILOVER_TRACES = 50;

export type SkipReason =
  | "capability"
  | "model-missing-scope"
  | "provider-locked"
  | "cooldown"
  | "no-key"
  | "budget"
  | "probe-busy"
  | "deadline";

export interface FailoverAttempt {
  providerId: string;
  model: string;
  outcome: "success" | "failed" | "skipped";
  requests: number;
  durationMs?: number;
  kind?: FailureKind;
  code?: number;
  skipReason?: SkipReason;
  detail?: string;
  intent?: "economy-upgrade";
}

export interface FailoverTraceRecord {
  at: string;
  requestedProviderId: string;
  requestedModel: string;
  settledProviderId: string;
  settledModel: string;
  switched: boolean;
  summary: string;
  attempts: FailoverAttempt[];
}

export const FAILURE_LABEL: Readonly<Record<FailureKind, string>> = {
  network: "网络或网关错误",
  "rate-limit": "限流",
  credentials: "凭据失效",
  quota: "额度耗尽",
  request: "请求被拒绝",
  stream: "流式响应中断",
  "model-missing": "模型不存在",
};

export const SKIP_LABEL: Readonly<Record<SkipReason, string>> = {
  cooldown: "该供应商正在冷却",
  "no-key": "未配置密钥",
  "provider-locked": "同一供应商已判定整体不可用",
  budget: "超出本次降级预算",
  "model-missing-scope": "模型名错误，不跨供应商试探",
  capability: "该模型不支持本次请求所需能力",
  deadline: "已达到本次模型调用整体时限",
  "probe-busy": "其他窗口正在探活，本次不等待也不重复请求",
};

export function formatFailoverTrace(attempts: readonly FailoverAttempt[], name: (providerId: string) => string = (id) => id): string {
  return attempts
    .map((a) => {
      const duration =
        a.requests > 0 && typeof a.durationMs === "number" && Number.isFinite(a.durationMs) ? " [" + Math.round(a.durationMs) + " ms]" : "";
      const head = (a.intent === "economy-upgrade" ? "[经济模型受控升级] " : "") + name(a.providerId) + "/" + a.model;
      if (a.outcome === "success") return head + " 成功" + duration;
      if (a.outcome === "skipped") {
        const label = SKIP_LABEL[a.skipReason ?? "cooldown"];
        return head + " 跳过（" + label + (a.detail ? "：" + a.detail : "") + "）";
      }
      const label = a.kind ? FAILURE_LABEL[a.kind] : "未知原因";
      const code = a.code ? " " + a.code : "";
      return head + " 失败 " + a.requests + " 次（" + label + code + "）" + duration;
    })
    .join(" → ");
}

// The stored history: anything but a list reads as empty, entries without an attempts
// list are dropped.
export function listFailoverTraces(raw: string | null): FailoverTraceRecord[] {
  const parsed = parseJsonOr(raw, []);
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((e): e is FailoverTraceRecord => isPlainObject(e) && Array.isArray(e.attempts));
}

export interface FailoverHistory {
  recordFailoverTrace(record: FailoverTraceRecord): FailoverTraceRecord[];
  listFailoverTraces(raw?: string | null): FailoverTraceRecord[];
}

export function createFailoverHistory(env: ProviderEnv): FailoverHistory {
  return {
    recordFailoverTrace(record) {
      const copy: FailoverTraceRecord = { ...record, attempts: record.attempts.map((a) => ({ ...a })) };
      const text = env.kv.updatePersistentItem(FAILOVER_TRACE_KEY, (current) =>
        JSON.stringify([copy, ...listFailoverTraces(current)].slice(0, MAX_FAILOVER_TRACES)),
      );
      return listFailoverTraces(text);
    },
    listFailoverTraces: (raw) => listFailoverTraces(raw === undefined ? env.kv.persistentGetItem(FAILOVER_TRACE_KEY) : raw),
  };
}

// The history of this page or run.
export const failoverHistory = createFailoverHistory(defaultProviderEnv);
export const recordFailoverTrace = failoverHistory.recordFailoverTrace;
