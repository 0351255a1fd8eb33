// The usage ledger: every model request counted in daily buckets by purpose, provider,
// model and session, with tokens and the cost at the user's prices. Stored as one JSON
// text; recording is one atomic read-modify-write, and a ledger that does not validate is
// reported and kept as it is, never replaced by an empty one.

import type { RequestCompletedEvent } from "./failoverPolicy";
import type { ModelPricing } from "./chatBindings";
import { dayNumber, endpointStatsDay } from "./providerStats";
import { defaultProviderEnv, isPlainObject, type ProviderEnv } from "./providerEnv";

export const USAGE_LEDGER_KEY = "quelvarin.usage-ledger.v1";
export const MAX_USAGE_BUCKETS = 4096;
const MAX_LEDGER_CHARS = 8_388_608;
const EXPIRY_DAYS = 60;

export const USAGE_PURPOSES = [
  "development",
  "planning",
  "compaction",
  "memory",
  "subagent",
  "review",
  "generation",
  "probe",
  "chat",
] as const;
export type UsagePurpose = (typeof USAGE_PURPOSES)[number];

export interface UsageBucket {
  day: string;
  purpose: UsagePurpose;
  providerId: string;
  model: string;
  requests: number;
  failures: number;
  cancelledRequests: number;
  inputTokens: number;
  outputTokens: number;
  unpricedRequests: number;
  estimatedRequests: number;
  cost: number;
  sessionIds: string[];
}

export interface UsageLedger {
  entries: UsageBucket[];
  expiredRequests: number;
  omittedRequests: number;
}

const COUNTERS = [
  "requests",
  "failures",
  "cancelledRequests",
  "inputTokens",
  "outputTokens",
  "unpricedRequests",
  "estimatedRequests",
] as const;

const MSG_TOO_LARGE = "用量台账超过读取上限";
const MSG_STRUCTURE = "用量台账结构损坏";
const MSG_RECORD = "用量台账记录损坏";
const MSG_DUPLICATE = "用量台账包含重复桶";
const MSG_IDENTITY = "用量记录标识无效";
const MSG_OUTCOME = "用量结果无效";
const MSG_TOKENS = "用量 token 数无效";
const MSG_DAY = "用量日期无效";
const MSG_TOTALS = "用量累计超出安全范围";
const MSG_OMITTED = "用量省略计数超出安全范围";

function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

function isName(value: unknown): value is string {
  return typeof value === "string" && value.length >= 1 && value.length <= 256;
}

function isPurpose(value: unknown): value is UsagePurpose {
  return typeof value === "string" && (USAGE_PURPOSES as readonly string[]).indexOf(value) >= 0;
}

function bucketIdentity(b: Pick<UsageBucket, "day" | "purpose" | "providerId" | "model" | "sessionIds">): string {
  return JSON.stringify([b.day, b.purpose, b.providerId, b.model, b.sessionIds]);
}

function validBucket(raw: unknown): UsageBucket {
  if (!isPlainObject(raw)) throw new Error(MSG_RECORD);
  if (!Number.isFinite(dayNumber(raw.day)) || !isPurpose(raw.purpose) || !isName(raw.providerId) || !isName(raw.model)) {
    throw new Error(MSG_RECORD);
  }
  for (const key of COUNTERS) if (!isCount(raw[key])) throw new Error(MSG_RECORD);
  const n = raw as unknown as UsageBucket;
  const successes = n.requests - n.failures - n.cancelledRequests;
  const pricedLimit = n.purpose === "generation" ? n.requests : successes;
  if (successes < 0 || n.unpricedRequests > pricedLimit || n.estimatedRequests > pricedLimit) throw new Error(MSG_RECORD);
  if (typeof raw.cost !== "number" || !Number.isFinite(raw.cost) || raw.cost < 0) throw new Error(MSG_RECORD);
  const sessions = raw.sessionIds;
  if (!Array.isArray(sessions) || sessions.length > 1 || !sessions.every(isName)) throw new Error(MSG_RECORD);
  return {
    day: n.day,
    purpose: n.purpose,
    providerId: n.providerId,
    model: n.model,
    requests: n.requests,
    failures: n.failures,
    cancelledRequests: n.cancelledRequests,
    inputTokens: n.inputTokens,
    outputTokens: n.outputTokens,
    unpricedRequests: n.unpricedRequests,
    estimatedRequests: n.estimatedRequests,
    cost: n.cost,
    sessionIds: sessions.slice() as string[],
  };
}

export function parseUsageLedger(text: string | null): UsageLedger {
  if (text === null) return { entries: [], expiredRequests: 0, omittedRequests: 0 };
  if (text.length > MAX_LEDGER_CHARS) throw new Error(MSG_TOO_LARGE);
  const parsed = JSON.parse(text) as unknown;
  if (
    !isPlainObject(parsed) ||
    !Array.isArray(parsed.entries) ||
    parsed.entries.length > MAX_USAGE_BUCKETS ||
    !isCount(parsed.expiredRequests) ||
    !isCount(parsed.omittedRequests)
  ) {
    throw new Error(MSG_STRUCTURE);
  }
  const seen = new Set<string>();
  const entries = parsed.entries.map((raw) => {
    const bucket = validBucket(raw);
    const identity = bucketIdentity(bucket);
    if (seen.has(identity)) throw new Error(MSG_DUPLICATE);
    seen.add(identity);
    return bucket;
  });
  return { entries, expiredRequests: parsed.expiredRequests, omittedRequests: parsed.omittedRequests };
}

function validPrices(prices: ModelPricing | null | undefined): prices is ModelPricing {
  return (
    !!prices &&
    typeof prices.inputPerMillion === "number" &&
    typeof prices.outputPerMillion === "number" &&
    Number.isFinite(prices.inputPerMillion) &&
    Number.isFinite(prices.outputPerMillion) &&
    prices.inputPerMillion >= 0 &&
    prices.outputPerMillion >= 0
  );
}

export function appendUsage(
  ledger: UsageLedger,
  event: RequestCompletedEvent,
  purpose: string,
  sessionId: string | undefined,
  prices: ModelPricing | null | undefined,
  now: number,
): UsageLedger {
  if (!isPurpose(purpose) || !isName(event.providerId) || !isName(event.model) || (sessionId !== undefined && !isName(sessionId))) {
    throw new Error(MSG_IDENTITY);
  }
  if (event.outcome !== "success" && event.outcome !== "failure" && event.outcome !== "cancelled") throw new Error(MSG_OUTCOME);
  const inputTokens = event.usage?.inputTokens ?? 0;
  const outputTokens = event.usage?.outputTokens ?? 0;
  if (!isCount(inputTokens) || !isCount(outputTokens)) throw new Error(MSG_TOKENS);
  const day = endpointStatsDay(now);
  const today = dayNumber(day);
  if (!Number.isFinite(today)) throw new Error(MSG_DAY);

  let expiredRequests = ledger.expiredRequests;
  let omittedRequests = ledger.omittedRequests;
  const kept: UsageBucket[] = [];
  for (const bucket of ledger.entries) {
    if (today - dayNumber(bucket.day) >= EXPIRY_DAYS) expiredRequests += bucket.requests;
    else kept.push(bucket);
  }

  const effective: UsagePurpose = event.probe ? "probe" : purpose;
  const sessionIds = sessionId === undefined ? [] : [sessionId];
  const identity = bucketIdentity({ day, purpose: effective, providerId: event.providerId, model: event.model, sessionIds });
  const at = kept.findIndex((b) => bucketIdentity(b) === identity);
  const bucket: UsageBucket =
    at >= 0
      ? { ...(kept.splice(at, 1)[0] as UsageBucket) }
      : {
          day,
          purpose: effective,
          providerId: event.providerId,
          model: event.model,
          requests: 0,
          failures: 0,
          cancelledRequests: 0,
          inputTokens: 0,
          outputTokens: 0,
          unpricedRequests: 0,
          estimatedRequests: 0,
          cost: 0,
          sessionIds,
        };

  const estimated = !event.usage || event.usage.estimated === true;
  bucket.requests += 1;
  if (effective === "generation" && event.outcome !== "success") {
    bucket.unpricedRequests += 1;
    if (estimated) bucket.estimatedRequests += 1;
  }
  if (event.outcome === "failure") bucket.failures += 1;
  else if (event.outcome === "cancelled") bucket.cancelledRequests += 1;
  else {
    bucket.inputTokens += inputTokens;
    bucket.outputTokens += outputTokens;
    if (validPrices(prices)) bucket.cost += (inputTokens * prices.inputPerMillion + outputTokens * prices.outputPerMillion) / 1_000_000;
    else bucket.unpricedRequests += 1;
    if (estimated) bucket.estimatedRequests += 1;
  }
  if (!Number.isSafeInteger(bucket.requests) || !Number.isSafeInteger(bucket.inputTokens) || !Number.isSafeInteger(bucket.outputTokens) || !Number.isFinite(bucket.cost)) {
    throw new Error(MSG_TOTALS);
  }

  const entries = [bucket, ...kept];
  while (entries.length > MAX_USAGE_BUCKETS) omittedRequests += (entries.pop() as UsageBucket).requests;
  if (!Number.isSafeInteger(expiredRequests) || !Number.isSafeInteger(omittedRequests)) throw new Error(MSG_OMITTED);
  return { entries, expiredRequests, omittedRequests };
}

export interface UsageLedgerStore {
  readUsageLedger(): UsageLedger;
  recordUsage(
    event: RequestCompletedEvent,
    purpose: string,
    sessionId: string | undefined,
    prices: ModelPricing | null | undefined,
    now?: number,
  ): UsageLedger;
}

export function createUsageLedger(env: ProviderEnv): UsageLedgerStore {
  return {
    readUsageLedger: () => parseUsageLedger(env.kv.persistentGetItem(USAGE_LEDGER_KEY)),
    recordUsage(event, purpose, sessionId, prices, now = env.clock.now()) {
      // A ledger that does not parse makes the update throw, which leaves its text alone.
      const text = env.kv.updatePersistentItem(USAGE_LEDGER_KEY, (current) =>
        JSON.stringify(appendUsage(parseUsageLedger(current), event, purpose, sessionId, prices, now)),
      );
      return parseUsageLedger(text);
    },
  };
}

// The ledger of this page or run.
export const usageLedger = createUsageLedger(defaultProviderEnv);
export const readUsageLedger = usageLedger.readUsageLedger;
export const recordUsage = usageLedger.recordUsage;
