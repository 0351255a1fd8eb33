// One connection probe per provider at a time: calls in one window share the running
// probe, and a lease in the persistent store keeps other windows from probing the same
// provider meanwhile. A crashed window's lease runs out after 15 seconds by itself.

import { abortable, signalReason } from "./failoverPolicy";
import { defaultProviderEnv, isPlainObject, parseJsonOr, type ProviderEnv } from "./providerEnv";

export const PROBE_LOCK_KEY = "quelvarin.endpoint-probe-lock.v1";
export const PROBE_LOCK_TTL_MS = 15_000;
const RENEW_EVERY_MS = 5_000;
const EXCHANGE_ATTEMPTS = 4;

const PROBE_BUSY_MESSAGE = "PROBE_BUSY: 此供应商正在其他窗口测试连接，请稍后重试";
const MSG_LEASE_LOST = "探活租约丢失，已停止测试";
const MSG_RELEASE_FAILED = "探活租约释放失败，将在到期后恢复";

export class ProbeBusyError extends Error {
  constructor() {
    super(PROBE_BUSY_MESSAGE);
    this.name = "ProbeBusyError";
  }
}

export interface ProbeLease {
  owner: string;
  expiresAt: number;
}

export type ProbeLeaseAction = "acquire" | "renew" | "release";

// Provider ids are data, whatever their text: the maps have no prototype.
type LeaseMap = Record<string, ProbeLease>;

function liveLeases(text: string | null, now: number): LeaseMap {
  const out = Object.create(null) as LeaseMap;
  const parsed = parseJsonOr(text, undefined);
  if (!isPlainObject(parsed)) return out;
  for (const id of Object.keys(parsed)) {
    const lease = parsed[id];
    if (!isPlainObject(lease) || typeof lease.owner !== "string") continue;
    const expiresAt = lease.expiresAt;
    if (typeof expiresAt !== "number" || !Number.isFinite(expiresAt) || expiresAt <= now) continue;
    out[id] = { owner: lease.owner, expiresAt };
  }
  return out;
}

export interface ProbeLeases {
  updateProbeLease(id: string, owner: string, action: ProbeLeaseAction): Promise<boolean>;
  probeOnce<T>(id: string, probe: (signal: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T>;
}

export function createProbeLeases(env: ProviderEnv): ProbeLeases {
  const running = new Map<string, Promise<unknown>>();

  async function updateProbeLease(id: string, owner: string, action: ProbeLeaseAction): Promise<boolean> {
    let current = await env.kv.readPersistentItem(PROBE_LOCK_KEY);
    for (let attempt = 0; attempt < EXCHANGE_ATTEMPTS; attempt++) {
      const now = env.clock.now();
      const leases = liveLeases(current, now);
      const held = Object.prototype.hasOwnProperty.call(leases, id) ? leases[id] : undefined;
      if (action === "acquire" && held && held.owner !== owner) return false;
      if (action !== "acquire" && (!held || held.owner !== owner)) return false;
      if (action === "release") delete leases[id];
      else leases[id] = { owner, expiresAt: now + PROBE_LOCK_TTL_MS };
      const answer = await env.kv.compareExchangePersistentItem(PROBE_LOCK_KEY, current, JSON.stringify(leases));
      if (answer.swapped) return true;
      current = answer.currentValue;
    }
    return false;
  }

  async function runProbe<T>(id: string, probe: (signal: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T> {
    const owner = env.randomUUID();
    if (!(await updateProbeLease(id, owner, "acquire"))) throw new ProbeBusyError();
    const controller = new AbortController();
    const onAbort = () => controller.abort(signalReason(signal as AbortSignal));
    if (signal?.aborted) onAbort();
    else signal?.addEventListener("abort", onAbort, { once: true });
    let stopped = false;
    let timer: unknown;
    let renewal: Promise<void> | undefined;
    const lost = () => controller.abort(new Error(MSG_LEASE_LOST));
    const scheduleRenewal = () => {
      timer = env.clock.setTimeout(() => {
        renewal = updateProbeLease(id, owner, "renew")
          .then((renewed) => {
            if (!renewed) lost();
          }, lost)
          .then(() => {
            renewal = undefined;
            if (!stopped) scheduleRenewal();
          });
      }, RENEW_EVERY_MS);
    };
    scheduleRenewal();
    try {
      return await abortable(Promise.resolve().then(() => probe(controller.signal)), controller.signal);
    } finally {
      stopped = true;
      env.clock.clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      if (renewal) await renewal;
      try {
        if (!(await updateProbeLease(id, owner, "release"))) env.warn(MSG_RELEASE_FAILED);
      } catch {
        // The lease then runs out by itself.
        env.warn(MSG_RELEASE_FAILED);
      }
    }
  }

  function probeOnce<T>(id: string, probe: (signal: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T> {
    if (signal?.aborted) return Promise.reject(signalReason(signal));
    const joined = running.get(id);
    if (joined) return abortable(joined as Promise<T>, signal);
    const started = runProbe(id, probe, signal);
    running.set(id, started);
    const forget = () => {
      if (running.get(id) === started) running.delete(id);
    };
    started.then(forget, forget);
    return started;
  }

  return { updateProbeLease, probeOnce };
}

// The probes of this page or run.
export const probeLeases = createProbeLeases(defaultProviderEnv);
export const updateProbeLease = probeLeases.updateProbeLease;
export const probeOnce = probeLeases.probeOnce;
