// What one headless turn cost: every model route the engine used is priced against its
// provider, and a provider that reports a low balance has its remaining balance kept.
import { applyUsageCost } from "../providers/providerConfig";

export interface TurnRoute {
  providerId: string;
  model: string;
  inputTokens: number;
  outputTokens: number;
}

export interface TurnBilling {
  totalCost: number;
  lowBalances: Record<string, number>;
}

export interface TurnUsageSource {
  providerId?: unknown;
  model?: unknown;
  usage?: { inputTokens?: unknown; outputTokens?: unknown };
  usageByRoute?: unknown;
}

type PriceRoute = (providerId: string, model: string, inputTokens: number, outputTokens: number) => {
  cost: number;
  balance?: number;
  lowBalance: boolean;
};

function tokens(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function turnRoutes(result: TurnUsageSource): TurnRoute[] {
  const routes = Array.isArray(result.usageByRoute) ? (result.usageByRoute as Record<string, unknown>[]) : [];
  const usable = routes.filter((route) => typeof route === "object" && route !== null);
  if (usable.length > 0) {
    return usable.map((route) => ({
      providerId: text(route.providerId),
      model: text(route.model),
      inputTokens: tokens(route.inputTokens),
      outputTokens: tokens(route.outputTokens),
    }));
  }
  return [
    {
      providerId: text(result.providerId),
      model: text(result.model),
      inputTokens: tokens(result.usage?.inputTokens),
      outputTokens: tokens(result.usage?.outputTokens),
    },
  ];
}

export function accountTurnUsage(result: TurnUsageSource, price: PriceRoute = applyUsageCost): TurnBilling {
  let totalCost = 0;
  const lowBalances: Record<string, number> = {};
  for (const route of turnRoutes(result)) {
    const answer = price(route.providerId, route.model, route.inputTokens, route.outputTokens);
    totalCost += answer.cost;
    if (answer.lowBalance && typeof answer.balance === "number") lowBalances[route.providerId] = answer.balance;
  }
  return { totalCost, lowBalances };
}
