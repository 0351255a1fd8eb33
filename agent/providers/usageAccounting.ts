// Books finished model requests into the usage ledger at the model's current prices.
// Counting never changes a model result: a failure to record is reported as a storage
// warning of the ledger and swallowed.

import type { RequestCompletedEvent } from "./failoverPolicy";
import { createUsageLedger, USAGE_LEDGER_KEY, usageLedger, type UsageLedgerStore } from "./usageLedger";
import { defaultProviderEnv, type ProviderEnv } from "./providerEnv";

const MSG_NOT_RECORDED = "本次请求未记入用量台账，统计可能不完整；原账本已保留";

export type AccountRequestUsage = (event: RequestCompletedEvent, purpose: string, sessionId?: string) => void;

export function createUsageAccounting(env: ProviderEnv, ledger: UsageLedgerStore = createUsageLedger(env)): AccountRequestUsage {
  return (event, purpose, sessionId) => {
    try {
      ledger.recordUsage(event, purpose, sessionId, env.bindings.getPricing(event.providerId, event.model), env.clock.now());
    } catch {
      try {
        env.kv.reportPersistenceIssue(USAGE_LEDGER_KEY, MSG_NOT_RECORDED);
      } catch {
        // Nothing more can be told; the finished request stands.
      }
    }
  };
}

export const accountRequestUsage = createUsageAccounting(defaultProviderEnv, usageLedger);
