// Daily and monthly spending limits over the whole usage ledger, checked before every
// new model request. A damaged budget or ledger blocks requests instead of letting them
// through unlimited.

import { endpointStatsDay } from "./providerStats";
import { createUsageLedger, parseUsageLedger, usageLedger, type UsageLedger, type UsageLedgerStore } from "./usageLedger";
import { defaultProviderEnv, isPlainObject, type ProviderEnv } from "./providerEnv";

export const USAGE_BUDGET_KEY = "quelvarin.usage-budget.v1";

export interface UsageBudget {
  daily?: number;
  monthly?: number;
  task?: number;
}

export type BudgetScope = "daily" | "monthly";

export interface UsageBudgetRow {
  scope: BudgetScope;
  limit?: number;
  spent: number;
  unpriced: number;
  blocked: boolean;
  near: boolean;
}

const BUDGET_KEYS = ["daily", "monthly", "task"];
const MSG_DAMAGED = "用量预算配置损坏";
const MSG_AMOUNT = "预算必须为非负有限金额";
const MSG_DAY = "预算日期无效";
const MSG_TOTALS = "预算汇总超出安全范围";

export class UsageBudgetExceeded extends Error {
  readonly scope: BudgetScope;
  readonly spent: number;
  readonly limit: number;

  constructor(scope: BudgetScope, spent: number, limit: number) {
    super(
      (scope === "daily" ? "日" : "月") +
        "预算已达上限（已计价 ¥" +
        spent.toFixed(4) +
        " / ¥" +
        limit.toFixed(4) +
        "），已阻断新请求。请在用量设置调整预算。",
    );
    this.name = "UsageBudgetExceeded";
    this.scope = scope;
    this.spent = spent;
    this.limit = limit;
  }
}

// True for a stop by a daily, monthly or task budget: such a run ends as an incomplete
// task, not as a failed provider or an internal error.
export function isUsageBudgetStop(error: unknown): boolean {
  const name = typeof error === "object" && error !== null ? (error as { name?: unknown }).name : undefined;
  return name === "UsageBudgetExceeded" || name === "TaskBudgetPaused";
}

export function parseUsageBudget(text: string | null): UsageBudget {
  if (text === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(MSG_DAMAGED);
  }
  if (!isPlainObject(parsed) || Object.keys(parsed).some((k) => BUDGET_KEYS.indexOf(k) < 0)) throw new Error(MSG_DAMAGED);
  const out: UsageBudget = {};
  for (const key of BUDGET_KEYS as (keyof UsageBudget)[]) {
    if (!Object.prototype.hasOwnProperty.call(parsed, key)) continue;
    const value = parsed[key];
    if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || value > Number.MAX_SAFE_INTEGER) throw new Error(MSG_AMOUNT);
    out[key] = value;
  }
  return out;
}

export function evaluateUsageBudget(budget: UsageBudget, ledger: UsageLedger, now: number): UsageBudgetRow[] {
  const checkedBudget = parseUsageBudget(JSON.stringify(budget));
  const checkedLedger = parseUsageLedger(JSON.stringify(ledger));
  const today = endpointStatsDay(now);
  if (!/^\d{4}-\d{2}-\d{2}$/.test(today)) throw new Error(MSG_DAY);
  const month = today.slice(0, 7);
  const totals = { daily: { spent: 0, unpriced: 0 }, monthly: { spent: 0, unpriced: 0 } };
  for (const bucket of checkedLedger.entries) {
    if (bucket.day > today || bucket.day.slice(0, 7) !== month) continue;
    totals.monthly.spent += bucket.cost;
    totals.monthly.unpriced += bucket.unpricedRequests;
    if (bucket.day === today) {
      totals.daily.spent += bucket.cost;
      totals.daily.unpriced += bucket.unpricedRequests;
    }
  }
  return (["daily", "monthly"] as BudgetScope[]).map((scope) => {
    const { spent, unpriced } = totals[scope];
    if (!Number.isFinite(spent) || !Number.isSafeInteger(unpriced)) throw new Error(MSG_TOTALS);
    const limit = checkedBudget[scope];
    const row: UsageBudgetRow = {
      scope,
      spent,
      unpriced,
      blocked: limit !== undefined && spent >= limit,
      near: limit !== undefined && limit > 0 && limit * 0.8 <= spent && spent < limit,
    };
    if (limit !== undefined) row.limit = limit;
    return row;
  });
}

export interface UsageBudgets {
  readUsageBudget(): UsageBudget;
  assertGlobalUsageBudget(): void;
}

export function createUsageBudgets(env: ProviderEnv, ledger: UsageLedgerStore = createUsageLedger(env)): UsageBudgets {
  const readUsageBudget = () => parseUsageBudget(env.kv.persistentGetItem(USAGE_BUDGET_KEY));
  return {
    readUsageBudget,
    assertGlobalUsageBudget() {
      const budget = readUsageBudget();
      if (budget.daily === undefined && budget.monthly === undefined) return;
      // Unpriced requests never count toward the spent amount.
      for (const row of evaluateUsageBudget(budget, ledger.readUsageLedger(), env.clock.now())) {
        if (row.blocked) throw new UsageBudgetExceeded(row.scope, row.spent, row.limit as number);
      }
    },
  };
}

// The budgets of this page or run.
export const usageBudgets = createUsageBudgets(defaultProviderEnv, usageLedger);
export const assertGlobalUsageBudget = usageBudgets.assertGlobalUsageBudget;
