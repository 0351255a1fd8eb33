// Per-day request statistics of every provider and model for the model centre and the
// reports: requests, failures, switches away and to, and latency sums. One list in the
// persistent store, changed only by atomic updates so that windows never lose each
// other's counts; a model request never fails because of statistics.

import { defaultProviderEnv, parseJsonOr, isPlainObject, type ProviderEnv } from "./providerEnv";

export const ENDPOINT_STATS_KEY = "quelvarin.endpoint-stats.v1";
export const MAX_ENDPOINT_BUCKETS = 2048;
const KEPT_DAYS = 14;
const MAX_COUNT = Number.MAX_SAFE_INTEGER;
const DAY_MS = 86_400_000;
const FLUSH_LIMIT_MS = 250;

const MSG_SAVE_FAILED = "接入点统计保存失败，不影响模型请求结果";
const MSG_FLUSH_SLOW = "接入点记录落盘超时，后台继续保存";
const MSG_FLUSH_FAILED = "接入点记录未完全落盘，保留内存统计与存储告警";

export interface EndpointStatBucket {
  providerId: string;
  model: string;
  day: string;
  requests: number;
  failures: number;
  switchedAway: number;
  switchedTo: number;
  latencySamples: number;
  latencySum: number;
}

export interface EndpointRef {
  providerId: string;
  model: string;
}

export interface EndpointStatEvent {
  ok: boolean;
  durationMs?: number;
  previous?: EndpointRef;
}

function pad(value: number, width: number): string {
  let text = String(value);
  while (text.length < width) text = "0" + text;
  return text;
}

// The local calendar date of a time, as "YYYY-MM-DD".
export function endpointStatsDay(now: number): string {
  const d = new Date(now);
  return pad(d.getFullYear(), 4) + "-" + pad(d.getMonth() + 1, 2) + "-" + pad(d.getDate(), 2);
}

// Whole days since 1970-01-01 of a "YYYY-MM-DD" date; NaN for anything that is not a
// real calendar date.
export function dayNumber(day: unknown): number {
  if (typeof day !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(day)) return NaN;
  const time = Date.UTC(Number(day.slice(0, 4)), Number(day.slice(5, 7)) - 1, Number(day.slice(8, 10)));
  const back = new Date(time);
  const text = pad(back.getUTCFullYear(), 4) + "-" + pad(back.getUTCMonth() + 1, 2) + "-" + pad(back.getUTCDate(), 2);
  return text === day ? time / DAY_MS : NaN;
}

function validIdentity(providerId: unknown, model: unknown): boolean {
  return typeof providerId === "string" && providerId.length >= 1 && providerId.length <= 256 && typeof model === "string" && model.length <= 256;
}

function validCount(value: unknown, integral = true): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= MAX_COUNT && (!integral || Number.isInteger(value));
}

function validBucket(raw: unknown, today: number): EndpointStatBucket | undefined {
  if (!isPlainObject(raw) || !validIdentity(raw.providerId, raw.model)) return undefined;
  const age = today - dayNumber(raw.day);
  if (!(age >= 0 && age < KEPT_DAYS)) return undefined;
  const counters = ["requests", "failures", "switchedAway", "switchedTo", "latencySamples"];
  if (!counters.every((key) => validCount(raw[key])) || !validCount(raw.latencySum, false)) return undefined;
  const requests = raw.requests as number;
  if ((raw.failures as number) > requests || (raw.latencySamples as number) > requests) return undefined;
  return {
    providerId: raw.providerId as string,
    model: raw.model as string,
    day: raw.day as string,
    requests,
    failures: raw.failures as number,
    switchedAway: raw.switchedAway as number,
    switchedTo: raw.switchedTo as number,
    latencySamples: raw.latencySamples as number,
    latencySum: raw.latencySum as number,
  };
}

function validBuckets(stored: string | null, now: number): EndpointStatBucket[] {
  const parsed = parseJsonOr(stored, []);
  if (!Array.isArray(parsed)) return [];
  const today = dayNumber(endpointStatsDay(now));
  const out: EndpointStatBucket[] = [];
  for (const raw of parsed) {
    const bucket = validBucket(raw, today);
    if (bucket) out.push(bucket);
  }
  // A stable sort keeps the stored order within one day.
  return out
    .map((bucket, index) => ({ bucket, index }))
    .sort((a, b) => (a.bucket.day < b.bucket.day ? 1 : a.bucket.day > b.bucket.day ? -1 : a.index - b.index))
    .map((e) => e.bucket)
    .slice(0, MAX_ENDPOINT_BUCKETS);
}

function add(value: number, amount: number): number {
  return Math.min(MAX_COUNT, value + amount);
}

export interface ProviderStats {
  recordEndpointStat(providerId: string, model: string, event: EndpointStatEvent, now?: number): void;
  listEndpointStats(providerId?: string, now?: number, stored?: string | null): EndpointStatBucket[];
  flushEndpointStats(): Promise<void>;
}

export function createProviderStats(env: ProviderEnv): ProviderStats {
  function listEndpointStats(providerId?: string, now = env.clock.now(), stored?: string | null): EndpointStatBucket[] {
    const text = stored === undefined ? env.kv.persistentGetItem(ENDPOINT_STATS_KEY) : stored;
    const buckets = validBuckets(text, now);
    return providerId === undefined ? buckets : buckets.filter((b) => b.providerId === providerId);
  }

  function recordEndpointStat(providerId: string, model: string, event: EndpointStatEvent, now = env.clock.now()): void {
    if (!validIdentity(providerId, model)) return;
    const day = endpointStatsDay(now);
    const previous = event.previous;
    const switched =
      previous !== undefined &&
      validIdentity(previous.providerId, previous.model) &&
      (previous.providerId !== providerId || previous.model !== model);
    try {
      env.kv.updatePersistentItem(ENDPOINT_STATS_KEY, (current) => {
        const rest = validBuckets(current, now);
        const take = (p: string, m: string): EndpointStatBucket => {
          const at = rest.findIndex((b) => b.providerId === p && b.model === m && b.day === day);
          if (at >= 0) return rest.splice(at, 1)[0] as EndpointStatBucket;
          return { providerId: p, model: m, day, requests: 0, failures: 0, switchedAway: 0, switchedTo: 0, latencySamples: 0, latencySum: 0 };
        };
        const bucket = take(providerId, model);
        const changed = [bucket];
        bucket.requests = add(bucket.requests, 1);
        if (!event.ok) bucket.failures = add(bucket.failures, 1);
        const duration = event.durationMs;
        if (typeof duration === "number" && Number.isFinite(duration) && duration >= 0) {
          bucket.latencySum = add(bucket.latencySum, duration);
          bucket.latencySamples = add(bucket.latencySamples, 1);
        }
        if (switched && previous) {
          const from = take(previous.providerId, previous.model);
          from.switchedAway = add(from.switchedAway, 1);
          bucket.switchedTo = add(bucket.switchedTo, 1);
          changed.push(from);
        }
        return JSON.stringify(changed.concat(rest).slice(0, MAX_ENDPOINT_BUCKETS));
      });
    } catch {
      // Statistics are advisory: the request's own result stands.
      env.warn(MSG_SAVE_FAILED);
    }
  }

  async function flushEndpointStats(): Promise<void> {
    let timer: unknown;
    const slow = new Promise<"slow">((resolve) => {
      timer = env.clock.setTimeout(() => resolve("slow"), FLUSH_LIMIT_MS);
    });
    try {
      const outcome = await Promise.race([env.kv.flushPersistentKv().then(() => "done" as const), slow]);
      if (outcome === "slow") env.warn(MSG_FLUSH_SLOW);
    } catch {
      env.warn(MSG_FLUSH_FAILED);
    } finally {
      env.clock.clearTimeout(timer);
    }
  }

  return { recordEndpointStat, listEndpointStats, flushEndpointStats };
}

// The statistics of this page or run.
export const providerStats = createProviderStats(defaultProviderEnv);
export const recordEndpointStat = providerStats.recordEndpointStat;
export const listEndpointStats = providerStats.listEndpointStats;
export const flushEndpointStats = providerStats.flushEndpointStats;
