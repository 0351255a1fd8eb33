// The rules the failover loop applies after each failed provider request: what kind of
// failure it was, whether to give up, retry, move on, or move only among the same
// provider's models, whose breaker it trips, how long to back off; plus the user-tunable
// limits of one call, the call's overall deadline and the per-request event reporter.
// Everything here is pure or owns only its own timer.

import { systemClock, type Clock, type TimerHandle } from "./clock";
import type { ChatBindings } from "./chatBindings";
import { getModelRoutingConfig, type ModelRoutingConfig } from "./providerConfig";
import { abortError, isAbortError, raceAbort } from "./streamRead";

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

function field(key: keyof FailoverTuning, min: number, max: number, defaultValue: number, label: string, description: string): FailoverTuningField {
  return { key, min, max, defaultValue, label, description };
}

export const FAILOVER_TUNING_FIELDS: readonly FailoverTuningField[] = [
  field("targetLimit", 1, 20, 5, "目标数上限", "含主选模型，限制本次调用展开的降级目标数。"),
  field("requestLimit", 1, 30, 8, "请求数上限", "含重试与恢复探活，限制本次调用的上游请求数。"),
  field("attemptsPerProvider", 1, 5, 3, "单目标尝试次数", "每个供应商/模型目标的最大尝试次数。"),
  field("accountThrottleSeconds", 0, 120, 10, "账户限流阈值（秒）", "Retry-After 超过该值时跳过该供应商的其他模型。"),
  field("initialCooldownMs", 5_000, 300_000, 30_000, "初始冷却（毫秒）", "首次熔断的基础冷却时间。"),
  field("maxCooldownMs", 60_000, 3_600_000, 900_000, "冷却上限（毫秒）", "恢复失败时翻倍，到达上限停止增长；不小于初始冷却。"),
  field("connectTimeoutMs", 3_000, 60_000, 12_000, "连接超时（毫秒）", "等待上游响应头的时限，慢网络可适度提高。"),
  field("totalDeadlineMs", 30_000, 600_000, 180_000, "整体时限（毫秒）", "单次模型调用总时限，包含凭据读取、探活、退避和流式响应。"),
];

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function consoleWarn(message: string): void {
  const c = (globalThis as { console?: { warn?: (m: string) => void } }).console;
  if (c && typeof c.warn === "function") c.warn(message);
}

function routingOf(bindings: Pick<ChatBindings, "getModelRoutingConfig">): Partial<ModelRoutingConfig> {
  try {
    return bindings.getModelRoutingConfig();
  } catch {
    // Settings that cannot be read bound the call with the defaults.
    return {};
  }
}

// Read fresh at every use, so a changed setting applies to the next call. Missing,
// non-numeric or out-of-range members are defaulted or clamped, never refused.
export function failoverTuning(routing: Partial<ModelRoutingConfig> = routingOf({ getModelRoutingConfig })): FailoverTuning {
  const advanced = isPlainObject(routing.advanced) ? routing.advanced : {};
  const tuning = {} as FailoverTuning;
  for (const f of FAILOVER_TUNING_FIELDS) {
    const raw = advanced[f.key];
    const value = typeof raw === "number" && Number.isFinite(raw) ? Math.trunc(raw) : f.defaultValue;
    tuning[f.key] = Math.min(f.max, Math.max(f.min, value));
  }
  if (tuning.maxCooldownMs < tuning.initialCooldownMs) tuning.maxCooldownMs = tuning.initialCooldownMs;
  return tuning;
}

// The tuning of the settings an environment reads.
export function failoverTuningOf(bindings: Pick<ChatBindings, "getModelRoutingConfig">): FailoverTuning {
  return failoverTuning(routingOf(bindings));
}

// ---------------------------------------------------------------------------------------
// Aborts, deadlines and waiting

export const FAILOVER_DEADLINE_MESSAGE = "FAILOVER_DEADLINE: 本次模型调用已达到整体时限，已停止请求与切换";

export function signalReason(signal: AbortSignal): unknown {
  return signal.reason !== undefined ? signal.reason : abortError("Stopped");
}

// Settles like the operation, or rejects with the signal's reason as soon as it aborts.
export function abortable<T>(operation: Promise<T>, signal?: AbortSignal): Promise<T> {
  return raceAbort(operation, signal, signalReason);
}

export function waitForRetry(ms: number, signal?: AbortSignal, clock: Clock = systemClock): Promise<void> {
  if (signal?.aborted) return Promise.reject(signalReason(signal));
  return new Promise<void>((resolve, reject) => {
    const onAbort = () => {
      clock.clearTimeout(timer);
      reject(signalReason(signal as AbortSignal));
    };
    const timer = clock.setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, Math.max(0, ms));
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

export interface RequestDeadline {
  signal: AbortSignal;
  expired(): boolean;
  check(): void;
  pauseFor<T>(operation: () => Promise<T>): Promise<T>;
  dispose(): void;
}

export function createRequestDeadline(timeoutMs: number, parent?: AbortSignal, clock: Clock = systemClock): RequestDeadline {
  const controller = new AbortController();
  const signal = controller.signal;
  let expiresAt = clock.now() + timeoutMs;
  let timer: TimerHandle | undefined;
  let ownAbort = false;
  let disposed = false;

  const expire = () => {
    if (signal.aborted) return;
    ownAbort = true;
    controller.abort(new Error(FAILOVER_DEADLINE_MESSAGE));
  };
  const stopTimer = () => {
    if (timer !== undefined) clock.clearTimeout(timer);
    timer = undefined;
  };
  const arm = () => {
    stopTimer();
    timer = clock.setTimeout(expire, Math.max(0, expiresAt - clock.now()));
  };
  const onParentAbort = () => {
    stopTimer();
    if (!signal.aborted) controller.abort(signalReason(parent as AbortSignal));
  };
  if (parent?.aborted) onParentAbort();
  else {
    parent?.addEventListener("abort", onParentAbort, { once: true });
    arm();
  }

  return {
    signal,
    // The user's cancellation is never an expiry.
    expired: () => ownAbort && !(parent?.aborted ?? false),
    check() {
      if (!disposed && !signal.aborted && clock.now() >= expiresAt) expire();
      if (signal.aborted) throw signalReason(signal);
    },
    async pauseFor<T>(operation: () => Promise<T>): Promise<T> {
      if (signal.aborted) throw signalReason(signal);
      stopTimer();
      const remaining = Math.max(0, expiresAt - clock.now());
      try {
        return await abortable(Promise.resolve().then(operation), signal);
      } finally {
        if (!disposed && !signal.aborted) {
          expiresAt = clock.now() + remaining;
          arm();
        }
      }
    },
    dispose() {
      disposed = true;
      stopTimer();
      parent?.removeEventListener("abort", onParentAbort);
    },
  };
}

// ---------------------------------------------------------------------------------------
// Classification and recovery

export type FailureKind = "network" | "rate-limit" | "credentials" | "quota" | "request" | "stream" | "model-missing";

export interface ProviderFailure {
  kind: FailureKind;
  code: number;
  retryAfter?: number;
}

// Members a provider failure may carry besides its text.
interface FailureMembers {
  message?: unknown;
  name?: unknown;
  retryAfter?: unknown;
  errorResponseIncomplete?: unknown;
  errorResponseStatus?: unknown;
}

export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as FailureMembers).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

const QUOTA_TEXT = /insufficient|balance|credit|quota.*(?:exhaust|exceed|limit)|余额|额度不足|欠费/i;

export const MODEL_MISSING = new RegExp(
  [
    "model[_\\s-]?(?:not[_\\s-]?found|does\\s+not\\s+exist|is\\s+invalid|unavailable)",
    "invalid[_\\s-]?model|unknown[_\\s-]?model|no\\s+such\\s+model",
    "\\bmodel\\b[^\\r\\n]{0,120}?\\b(?:does\\s+not\\s+exist|not\\s+found|is\\s+invalid|is\\s+unavailable)\\b",
    "模型(?:不存在|无效|不可用|未找到)",
  ].join("|"),
  "i",
);

function statusKind(code: number): FailureKind {
  if (code === 402) return "quota";
  if (code === 401 || code === 403) return "credentials";
  if (code === 429) return "rate-limit";
  if (code === 408 || code === 409 || code >= 500) return "network";
  return "request";
}

export function classifyProviderFailure(error: unknown, emitted = false): ProviderFailure {
  const text = failureText(error);
  const members = (typeof error === "object" && error !== null ? error : {}) as FailureMembers;
  const match = /^API_(\d+)/.exec(text);
  const code = match ? Number(match[1]) : 0;
  const failure = (kind: FailureKind): ProviderFailure => {
    const out: ProviderFailure = { kind, code };
    if (typeof members.retryAfter === "number" && Number.isFinite(members.retryAfter)) out.retryAfter = members.retryAfter;
    return out;
  };
  if (emitted || text.startsWith("STREAM_")) return failure("stream");
  // A truncated error body is no ground for reading its text, but its status still says
  // whether the provider is overloaded, throttling or refusing the key.
  if (members.errorResponseIncomplete === true) return failure(code > 0 ? statusKind(code) : "request");
  if (code === 402 || ((code === 400 || code === 403 || code === 429) && QUOTA_TEXT.test(text))) return failure("quota");
  if ((code === 400 || code === 404) && MODEL_MISSING.test(text)) return failure("model-missing");
  if (code !== 0) return failure(statusKind(code));
  if (text === "NO_KEY" || text === "ENDPOINT_NOT_FOUND") return failure("request");
  return failure("network");
}

export type RecoveryDecision = "throw" | "retry" | "failover" | "model-failover";

export function recoveryDecision(failure: ProviderFailure, attempt: number, tuning: FailoverTuning = failoverTuning()): RecoveryDecision {
  if (failure.kind === "request" || failure.kind === "stream") return "throw";
  if (failure.kind === "model-missing") return "model-failover";
  if (failure.kind === "credentials" || failure.kind === "quota") return "failover";
  if (failure.kind === "rate-limit" && (failure.retryAfter ?? 0) > tuning.accountThrottleSeconds) return "failover";
  return attempt + 1 < tuning.attemptsPerProvider ? "retry" : "failover";
}

export function failureScope(failure: ProviderFailure, tuning: FailoverTuning = failoverTuning()): "provider" | "model" {
  if (failure.kind === "rate-limit") return (failure.retryAfter ?? 0) > tuning.accountThrottleSeconds ? "provider" : "model";
  if (failure.kind === "stream" || failure.kind === "model-missing") return "model";
  return "provider";
}

export function canUpgradeEconomyFailure(failure: ProviderFailure, emitted: boolean, shortLimit: number): boolean {
  if (emitted) return false;
  if (failure.kind === "model-missing") return true;
  if (failure.kind !== "rate-limit" || failure.code !== 429) return false;
  const wait = failure.retryAfter;
  return typeof wait === "number" && Number.isFinite(wait) && wait >= 0 && wait <= Math.min(10, shortLimit);
}

export function nextDelay(index: number, retryAfter?: number, random: () => number = Math.random): number {
  if (typeof retryAfter === "number" && Number.isFinite(retryAfter)) return Math.min(60_000, Math.max(0, retryAfter * 1000));
  const step = Math.max(0, index);
  return Math.min(30_000, 1000 * Math.pow(2, step) * (0.5 + random()));
}

// Seconds to wait from a Retry-After header (seconds or an HTTP date), or undefined.
export function parseRetryAfter(value: string | null | undefined, now: number = Date.now()): number | undefined {
  if (value === null || value === undefined) return undefined;
  const text = value.trim();
  if (text === "") return undefined;
  const seconds = /^\d+(?:\.\d+)?$/.test(text) ? Number(text) : (Date.parse(text) - now) / 1000;
  if (!Number.isFinite(seconds)) return undefined;
  return seconds < 0 ? 0 : seconds;
}

const PLAIN_ABORT_MESSAGES = ["", "aborted", "request cancelled", "the operation was aborted", "the operation was aborted."];

// An abort the caller did not ask for comes from the HTTP client, a proxy or the peer
// cutting the connection: a network failure, never a user cancellation.
export function normalizeAbortFailure(error: unknown, emitted = false): unknown {
  if (!isAbortError(error)) return error;
  const message = String((error as FailureMembers).message ?? "");
  let text = "TRANSPORT_NETWORK: 连接在收到完整响应前被中断";
  if (emitted) text += "（已收到部分输出，本次不会自动重放）";
  if (PLAIN_ABORT_MESSAGES.indexOf(message.trim().toLowerCase()) < 0) text += "：" + message.slice(0, 200);
  const failure = new Error(text) as Error & { retryAfter?: number; cause?: unknown };
  // Assigned directly: the embedded engine ignores the constructor's cause option.
  failure.cause = error;
  const retryAfter = (error as FailureMembers).retryAfter;
  if (typeof retryAfter === "number") failure.retryAfter = retryAfter;
  return failure;
}

// ---------------------------------------------------------------------------------------
// Per-request events

export interface RequestUsage {
  inputTokens: number;
  outputTokens: number;
  estimated?: boolean;
}

export interface RequestCompletedEvent {
  providerId: string;
  model: string;
  probe: boolean;
  outcome: "success" | "failure" | "cancelled";
  durationMs: number;
  usage?: RequestUsage;
}

export type RequestObserver = (event: RequestCompletedEvent) => unknown;

const OBSERVER_FAILED = "请求用量观察回调失败，模型结果保持不变";

// One event per request reaches the observer; its failure never changes a model result.
export function createRequestReporter(
  observer: RequestObserver | undefined,
  warn: (message: string) => void = consoleWarn,
): (event: RequestCompletedEvent) => void {
  let reported = false;
  return (event) => {
    if (reported) return;
    reported = true;
    if (!observer) return;
    const copy: RequestCompletedEvent = { ...event };
    if (event.usage) copy.usage = { ...event.usage };
    else delete copy.usage;
    try {
      const result = observer(copy);
      if (result && typeof (result as Promise<unknown>).then === "function") {
        (result as Promise<unknown>).then(undefined, () => warn(OBSERVER_FAILED));
      }
    } catch {
      warn(OBSERVER_FAILED);
    }
  };
}
