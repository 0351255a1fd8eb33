// Small pure rules of the failover layer that the request functions and transports need:
// the tunable limits of one call, the Retry-After header, and turning a transport abort
// that the caller did not ask for into a network failure.
import { getModelRoutingConfig, type ModelRoutingConfig } from "./providerConfig";
import { isAbortError } from "./streamRead";

export interface FailoverTuning {
  targetLimit: number;
  requestLimit: number;
  attemptsPerProvider: number;
  accountThrottleSeconds: number;
  initialCooldownMs: number;
  maxCooldownMs: number;
  connectTimeoutMs: number;
  totalDeadlineMs: number;
}

export interface FailoverTuningField {
  key: keyof FailoverTuning;
  min: number;
  max: number;
  defaultValue: number;
  label: string;
  description: string;
}

export const FAILOVER_TUNING_FIELDS: readonly FailoverTuningField[] = [
  { key: "targetLimit", min: 1, max: 20, defaultValue: 5, label: "目标数上限", description: "含主选模型，限制本次调用展开的降级目标数。" },
  { key: "requestLimit", min: 1, max: 30, defaultValue: 8, label: "请求数上限", description: "含重试与恢复探活，限制本次调用的上游请求数。" },
  { key: "attemptsPerProvider", min: 1, max: 5, defaultValue: 3, label: "单目标尝试次数", description: "每个供应商/模型目标的最大尝试次数。" },
  { key: "accountThrottleSeconds", min: 0, max: 120, defaultValue: 10, label: "账户限流阈值（秒）", description: "Retry-After 超过该值时跳过该供应商的其他模型。" },
  { key: "initialCooldownMs", min: 5_000, max: 300_000, defaultValue: 30_000, label: "初始冷却（毫秒）", description: "首次熔断的基础冷却时间。" },
  { key: "maxCooldownMs", min: 60_000, max: 3_600_000, defaultValue: 900_000, label: "冷却上限（毫秒）", description: "恢复失败时翻倍，到达上限停止增长；不小于初始冷却。" },
  { key: "connectTimeoutMs", min: 3_000, max: 60_000, defaultValue: 12_000, label: "连接超时（毫秒）", description: "等待上游响应头的时限，慢网络可适度提高。" },
  { key: "totalDeadlineMs", min: 30_000, max: 600_000, defaultValue: 180_000, label: "整体时限（毫秒）", description: "单次模型调用总时限，包含凭据读取、探活、退避和流式响应。" },
];

// Read fresh on every use, so a changed setting applies to the next call. Missing,
// non-numeric or out-of-range settings are defaulted or clamped, never rejected.
export function failoverTuning(routing: ModelRoutingConfig = getModelRoutingConfig()): FailoverTuning {
  const advanced = routing.advanced ?? {};
  const tuning = {} as FailoverTuning;
  for (const field of FAILOVER_TUNING_FIELDS) {
    const raw = advanced[field.key];
    const value = typeof raw === "number" && Number.isFinite(raw) ? Math.trunc(raw) : field.defaultValue;
    tuning[field.key] = Math.min(field.max, Math.max(field.min, value));
  }
  if (tuning.maxCooldownMs < tuning.initialCooldownMs) tuning.maxCooldownMs = tuning.initialCooldownMs;
  return tuning;
}

// Seconds to wait, from a Retry-After value (seconds or an HTTP date), or undefined.
export function parseRetryAfter(value: string | null | undefined, now: number = Date.now()): number | undefined {
  if (value === null || value === undefined) return undefined;
  const text = value.trim();
  if (text === "") return undefined;
  let seconds: number;
  if (/^\d+(?:\.\d+)?$/.test(text)) seconds = Number(text);
  else seconds = (Date.parse(text) - now) / 1000;
  if (!Number.isFinite(seconds)) return undefined;
  return seconds < 0 ? 0 : seconds;
}

const PLAIN_ABORT_MESSAGES = new Set(["", "aborted", "request cancelled", "the operation was aborted", "the operation was aborted."]);

// An abort the caller did not ask for comes from the HTTP client, a proxy or the peer
// cutting the connection: report it as a network failure, never as a user cancellation.
export function normalizeAbortFailure(error: unknown, emitted = false): unknown {
  if (!isAbortError(error)) return error;
  const message = String((error as { message?: unknown }).message ?? "");
  let text = "TRANSPORT_NETWORK: 连接在收到完整响应前被中断";
  if (emitted) text += "（已收到部分输出，本次不会自动重放）";
  if (!PLAIN_ABORT_MESSAGES.has(message.trim().toLowerCase())) text += "：" + message.slice(0, 200);
  // The cause is assigned directly: the embedded engine ignores the constructor option.
  const failure = new Error(text) as Error & { retryAfter?: number; cause?: unknown };
  failure.cause = error;
  const retryAfter = (error as { retryAfter?: unknown }).retryAfter;
  if (typeof retryAfter === "number") failure.retryAfter = retryAfter;
  return failure;
}
