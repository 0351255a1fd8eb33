// Circuit breakers of every provider and every model of a provider, remembered across
// calls, windows and restarts so that the failover loop skips a provider that keeps
// failing and tries cooling models last. One record per key in one store value; every
// change is one atomic update of that value, so concurrent windows never lose a count,
// and `rev` tells how many writes a record has seen.

import type { FailoverTuning, ProviderFailure } from "./failoverPolicy";
import { failoverTuningOf } from "./failoverPolicy";
import { createProviderStats, providerStats, type EndpointRef, type ProviderStats } from "./providerStats";
import { defaultProviderEnv, isPlainObject, parseJsonOr, type ProviderEnv } from "./providerEnv";

export const ENDPOINT_HEALTH_KEY = "quelvarin.endpoint-health.v1";
const MAX_SAMPLES = 20;
const OPENING_KINDS = ["rate-limit", "credentials", "quota"];

export type BreakerStatus = "closed" | "open" | "half-open";

export interface EndpointHealth {
  rev: number;
  status: BreakerStatus;
  consecutiveFailures: number;
  cooldownMs: number;
  openUntil?: number;
  latencyP50: number;
  samples: number[];
  lastError?: ProviderFailure;
}

export interface HealthObservation {
  model?: string;
  previous?: EndpointRef;
  healthScope?: "provider" | "model" | "none";
  durationMs?: number;
}

export function endpointKey(providerId: string, model: string): string {
  return providerId + "::" + model.trim();
}

function freshHealth(tuning: FailoverTuning): EndpointHealth {
  return { rev: 0, status: "closed", consecutiveFailures: 0, cooldownMs: tuning.initialCooldownMs, latencyP50: 0, samples: [] };
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

function lowerMedian(samples: readonly number[]): number {
  if (samples.length === 0) return 0;
  const sorted = samples.slice().sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)] as number;
}

function failureOf(value: unknown): ProviderFailure | undefined {
  if (!isPlainObject(value) || typeof value.kind !== "string") return undefined;
  const out: ProviderFailure = { kind: value.kind as ProviderFailure["kind"], code: typeof value.code === "number" ? value.code : 0 };
  if (typeof value.retryAfter === "number") out.retryAfter = value.retryAfter;
  return out;
}

export function normalizeHealth(raw: unknown, now: number, tuning: FailoverTuning): EndpointHealth {
  const fresh = freshHealth(tuning);
  if (!isPlainObject(raw) || (raw.status !== "closed" && raw.status !== "open" && raw.status !== "half-open")) return fresh;
  const samples = (Array.isArray(raw.samples) ? raw.samples : [])
    .filter((s): s is number => typeof s === "number" && Number.isFinite(s))
    .slice(-MAX_SAMPLES);
  const out: EndpointHealth = {
    rev: count(raw.rev),
    status: raw.status,
    consecutiveFailures: count(raw.consecutiveFailures),
    cooldownMs: fresh.cooldownMs,
    latencyP50: lowerMedian(samples),
    samples,
  };
  if (out.status !== "closed") {
    const stored = typeof raw.cooldownMs === "number" && Number.isFinite(raw.cooldownMs) ? Math.trunc(raw.cooldownMs) : tuning.initialCooldownMs;
    out.cooldownMs = Math.min(tuning.maxCooldownMs, Math.max(tuning.initialCooldownMs, stored));
  }
  if (typeof raw.openUntil === "number") out.openUntil = raw.openUntil;
  const lastError = failureOf(raw.lastError);
  if (lastError) out.lastError = lastError;
  // The cool-down having passed only shapes the next decision; it is not written.
  if (out.status === "open" && !(typeof out.openUntil === "number" && Number.isFinite(out.openUntil) && out.openUntil > now)) {
    out.status = "half-open";
  }
  return out;
}

type HealthMap = Record<string, unknown>;

function readMap(text: string | null): HealthMap {
  const parsed = parseJsonOr(text, {});
  const out = Object.create(null) as HealthMap;
  if (!isPlainObject(parsed)) return out;
  for (const key of Object.keys(parsed)) out[key] = parsed[key];
  return out;
}

function has(map: HealthMap, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, key);
}

export interface ProviderHealth {
  getEndpointHealth(id: string, now?: number): EndpointHealth;
  failEndpoint(id: string, failure: ProviderFailure, resetAt?: number, now?: number): EndpointHealth;
  succeedEndpoint(id: string, durationMs: number): EndpointHealth;
  initializeEndpointHealth(id: string, failures: number, exhausted: boolean): EndpointHealth;
  getProviderHealth(providerId: string): EndpointHealth;
  isProviderRouteUnavailable(providerId: string): "balance" | "failures" | null;
  getModelHealth(providerId: string, model: string): EndpointHealth;
  isModelRouteUnavailable(providerId: string, model: string): boolean;
  recordProviderSuccess(providerId: string, durationMs: number, observation?: HealthObservation): void;
  recordProviderFailure(providerId: string, failure?: ProviderFailure, observation?: HealthObservation): number;
  recordModelSuccess(providerId: string, model: string, durationMs: number): void;
  recordModelFailure(providerId: string, model: string, failure: ProviderFailure): number;
  getFailureCount(providerId: string): number;
}

export function createProviderHealth(env: ProviderEnv, stats: ProviderStats = createProviderStats(env)): ProviderHealth {
  const tuning = () => failoverTuningOf(env.bindings);

  // Applies a change to one record inside one atomic update of the whole map; answers
  // the record as this window's copy of the store now holds it.
  function change(id: string, now: number, apply: (record: EndpointHealth, t: FailoverTuning) => EndpointHealth | undefined): EndpointHealth {
    const t = tuning();
    let result: EndpointHealth | undefined;
    env.kv.updatePersistentItem(ENDPOINT_HEALTH_KEY, (current) => {
      const map = readMap(current);
      const stored = has(map, id) ? map[id] : undefined;
      const read = normalizeHealth(stored, now, t);
      const next = apply(read, t);
      if (!next) {
        result = read;
        return current;
      }
      next.rev = read.rev + 1;
      map[id] = next;
      result = next;
      return JSON.stringify(map);
    });
    return result as EndpointHealth;
  }

  function getEndpointHealth(id: string, now = env.clock.now()): EndpointHealth {
    const map = readMap(env.kv.persistentGetItem(ENDPOINT_HEALTH_KEY));
    return normalizeHealth(has(map, id) ? map[id] : undefined, now, tuning());
  }

  function failEndpoint(id: string, failure: ProviderFailure, resetAt?: number, now = env.clock.now()): EndpointHealth {
    return change(id, now, (read, t) => {
      const next: EndpointHealth = { ...read, samples: read.samples.slice(), lastError: { ...failure } };
      next.consecutiveFailures = read.consecutiveFailures + 1;
      const opens = read.status !== "closed" || next.consecutiveFailures >= 3 || OPENING_KINDS.indexOf(failure.kind) >= 0;
      if (!opens) return next;
      if (read.status === "half-open") next.cooldownMs = Math.min(t.maxCooldownMs, read.cooldownMs * 2);
      next.status = "open";
      if (failure.kind === "quota" && typeof resetAt === "number" && resetAt > now) next.openUntil = resetAt;
      else next.openUntil = now + Math.max(next.cooldownMs, Math.min(t.maxCooldownMs, (failure.retryAfter ?? 0) * 1000));
      return next;
    });
  }

  function succeedEndpoint(id: string, durationMs: number): EndpointHealth {
    return change(id, env.clock.now(), (read, t) => {
      const samples = read.samples.slice();
      if (typeof durationMs === "number" && Number.isFinite(durationMs)) samples.push(Math.max(0, durationMs));
      const kept = samples.slice(-MAX_SAMPLES);
      return { ...freshHealth(t), samples: kept, latencyP50: lowerMedian(kept) };
    });
  }

  function initializeEndpointHealth(id: string, failures: number, exhausted: boolean): EndpointHealth {
    const now = env.clock.now();
    const legacy = Number.isSafeInteger(failures) && failures > 0 ? failures : 0;
    const map = readMap(env.kv.persistentGetItem(ENDPOINT_HEALTH_KEY));
    if (has(map, id) || (legacy === 0 && !exhausted)) return getEndpointHealth(id, now);
    const t = tuning();
    env.kv.updatePersistentItem(ENDPOINT_HEALTH_KEY, (current) => {
      const latest = readMap(current);
      // Another window may have written the record meanwhile: never overwrite it.
      if (has(latest, id)) return current;
      const record: EndpointHealth = {
        ...freshHealth(t),
        rev: 1,
        status: legacy >= 3 || exhausted ? "open" : "closed",
        consecutiveFailures: legacy,
        openUntil: now + t.initialCooldownMs,
        lastError: exhausted ? { kind: "quota", code: 402 } : { kind: "network", code: 503 },
      };
      latest[id] = record;
      return JSON.stringify(latest);
    });
    return getEndpointHealth(id, now);
  }

  function overrideOf(providerId: string): { balance?: unknown; failureCount?: unknown; quotaResetAt?: unknown } {
    return env.bindings.getProviderOverride(providerId);
  }

  function getProviderHealth(providerId: string): EndpointHealth {
    const override = overrideOf(providerId);
    const outOfBalance = typeof override.balance === "number" && override.balance <= 0;
    const legacy = typeof override.failureCount === "number" ? Math.trunc(override.failureCount) : 0;
    const record = initializeEndpointHealth(providerId, legacy, outOfBalance);
    if (outOfBalance && record.status === "closed") return failEndpoint(providerId, { kind: "quota", code: 402 });
    return record;
  }

  function isProviderRouteUnavailable(providerId: string): "balance" | "failures" | null {
    const record = getProviderHealth(providerId);
    if (record.status !== "open") return null;
    return record.lastError?.kind === "quota" ? "balance" : "failures";
  }

  function getModelHealth(providerId: string, model: string): EndpointHealth {
    return getEndpointHealth(endpointKey(providerId, model));
  }

  function recordModelSuccess(providerId: string, model: string, durationMs: number): void {
    succeedEndpoint(endpointKey(providerId, model), durationMs);
  }

  function recordModelFailure(providerId: string, model: string, failure: ProviderFailure): number {
    return failEndpoint(endpointKey(providerId, model), failure).consecutiveFailures;
  }

  function recordProviderSuccess(providerId: string, durationMs: number, observation: HealthObservation = {}): void {
    const patch: Record<string, unknown> = { failureCount: 0 };
    // A provider that answers no longer counts as exhausted.
    if (getEndpointHealth(providerId).lastError?.kind === "quota") patch.balance = undefined;
    env.bindings.saveProviderOverride(providerId, patch);
    succeedEndpoint(providerId, durationMs);
    stats.recordEndpointStat(providerId, observation.model ?? "", { ok: true, durationMs, previous: observation.previous });
  }

  function recordProviderFailure(
    providerId: string,
    failure: ProviderFailure = { kind: "network", code: 0 },
    observation: HealthObservation = {},
  ): number {
    const model = observation.model ?? "";
    stats.recordEndpointStat(providerId, model, { ok: false, durationMs: observation.durationMs, previous: observation.previous });
    if (observation.healthScope === "none") return getFailureCount(providerId);
    if (observation.healthScope === "model") return recordModelFailure(providerId, model, failure);
    getProviderHealth(providerId);
    const resetText = overrideOf(providerId).quotaResetAt;
    const resetAt = typeof resetText === "string" ? Date.parse(resetText) : NaN;
    return failEndpoint(providerId, failure, Number.isFinite(resetAt) ? resetAt : undefined).consecutiveFailures;
  }

  function getFailureCount(providerId: string): number {
    const record = getEndpointHealth(providerId);
    if (record.rev > 0) return record.consecutiveFailures;
    const legacy = overrideOf(providerId).failureCount;
    return typeof legacy === "number" && Number.isFinite(legacy) && legacy > 0 ? Math.trunc(legacy) : 0;
  }

  return {
    getEndpointHealth,
    failEndpoint,
    succeedEndpoint,
    initializeEndpointHealth,
    getProviderHealth,
    isProviderRouteUnavailable,
    getModelHealth,
    isModelRouteUnavailable: (providerId, model) => getModelHealth(providerId, model).status === "open",
    recordProviderSuccess,
    recordProviderFailure,
    recordModelSuccess,
    recordModelFailure,
    getFailureCount,
  };
}

// The breakers of this page or run.
export const providerHealth = createProviderHealth(defaultProviderEnv, providerStats);
export const getEndpointHealth = providerHealth.getEndpointHealth;
export const failEndpoint = providerHealth.failEndpoint;
export const succeedEndpoint = providerHealth.succeedEndpoint;
export const initializeEndpointHealth = providerHealth.initializeEndpointHealth;
export const getProviderHealth = providerHealth.getProviderHealth;
export const isProviderRouteUnavailable = providerHealth.isProviderRouteUnavailable;
export const getModelHealth = providerHealth.getModelHealth;
export const isModelRouteUnavailable = providerHealth.isModelRouteUnavailable;
export const recordProviderSuccess = providerHealth.recordProviderSuccess;
export const recordProviderFailure = providerHealth.recordProviderFailure;
export const recordModelSuccess = providerHealth.recordModelSuccess;
export const recordModelFailure = providerHealth.recordModelFailure;
export const getFailureCount = providerHealth.getFailureCount;
