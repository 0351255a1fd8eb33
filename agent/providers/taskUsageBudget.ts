// The per-task spending ceiling of one top-level run, shared by all its model phases and
// sub-agents. When the ceiling is reached the next request waits for one decision of the
// user, shared by every concurrent caller: an approval adds one more step of spending, a
// refusal stops every later request of the run.

import type { ModelPricing } from "./chatBindings";
import { abortable, signalReason, type RequestCompletedEvent } from "./failoverPolicy";
import { USAGE_BUDGET_KEY, parseUsageBudget } from "./usageBudget";
import { defaultProviderEnv, type ProviderEnv } from "./providerEnv";

export class TaskBudgetPaused extends Error {
  constructor() {
    super("单任务成本已达上限，任务已停止；已执行的操作保留。");
    this.name = "TaskBudgetPaused";
  }
}

export interface TaskBudgetSnapshot {
  spent: number;
  limit: number;
  unpriced: number;
}

export type TaskBudgetDecision = (snapshot: TaskBudgetSnapshot) => boolean | Promise<boolean>;

export interface TaskUsageBudget {
  readonly spent: number;
  readonly unpriced: number;
  readonly ceiling: number | undefined;
  readonly step: number | undefined;
  readonly refused: boolean;
  snapshot(): TaskBudgetSnapshot | undefined;
  observe(event: RequestCompletedEvent): void;
  beforeRequest(signal?: AbortSignal): Promise<void>;
}

function validPrice(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

export function createTaskUsageBudgetIn(env: ProviderEnv, decide?: TaskBudgetDecision): TaskUsageBudget {
  const step = parseUsageBudget(env.kv.persistentGetItem(USAGE_BUDGET_KEY)).task;
  let ceiling = step;
  let spent = 0;
  let unpriced = 0;
  let refused = false;
  let pending: Promise<void> | undefined;

  const snapshot = (): TaskBudgetSnapshot | undefined => (ceiling === undefined ? undefined : { spent, limit: ceiling, unpriced });

  async function decideOnce(): Promise<void> {
    const approved = decide ? (await decide(snapshot() as TaskBudgetSnapshot)) === true : false;
    if (!approved) {
      refused = true;
      throw new TaskBudgetPaused();
    }
    ceiling = spent + (step ?? 0);
  }

  return {
    get spent() {
      return spent;
    },
    get unpriced() {
      return unpriced;
    },
    get ceiling() {
      return ceiling;
    },
    get step() {
      return step;
    },
    get refused() {
      return refused;
    },
    snapshot,
    observe(event) {
      if (event.outcome !== "success") return;
      let prices: ModelPricing | null = null;
      try {
        prices = env.bindings.getPricing(event.providerId, event.model);
      } catch {
        prices = null;
      }
      if (!prices || !event.usage || !validPrice(prices.inputPerMillion) || !validPrice(prices.outputPerMillion)) {
        unpriced += 1;
        return;
      }
      const cost = (event.usage.inputTokens * prices.inputPerMillion + event.usage.outputTokens * prices.outputPerMillion) / 1_000_000;
      if (!Number.isFinite(cost) || cost < 0) unpriced += 1;
      else spent += cost;
    },
    async beforeRequest(signal) {
      if (signal?.aborted) throw signalReason(signal);
      if (refused) throw new TaskBudgetPaused();
      if (ceiling === undefined || spent < ceiling) return;
      if (!pending) {
        const decision = decideOnce();
        pending = decision;
        const clear = () => {
          if (pending === decision) pending = undefined;
        };
        decision.then(clear, clear);
      }
      await abortable(pending, signal);
    },
  };
}

// A new budget for one top-level run, with the stored task amount as its ceiling.
export function createTaskUsageBudget(decide?: TaskBudgetDecision): TaskUsageBudget {
  return createTaskUsageBudgetIn(defaultProviderEnv, decide);
}
