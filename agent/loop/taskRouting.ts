// Which configured model serves a kind of work, and the opt-in economy routing that lets
// a run whose tools are all read-only use the configured cheap model, but only when that
// model has declared every capability the request needs. Price is the user's setting;
// the engine never claims the cheap route is cheaper.
import { declaredCapabilityMismatch } from "../providers/providerCapability";
import type { RequestNeeds } from "../providers/providerCapability";
import { getConfiguredModels, getProviderOverride } from "../providers/providerConfig";
import { PROVIDERS, providerById } from "../providers/providers";
import { AGENT_TOOL_DEFINITIONS, READ_ONLY_TOOLS } from "../tools/definitions";
import type { ModelRoute, RoutingSettings } from "./services";

export type TaskKind = "plan" | "edit" | "inspect" | "summarize" | "classify";
export type ModelTier = "strong" | "mid" | "cheap";

export const DEFAULT_TASK_ROUTE: Readonly<Record<TaskKind, ModelTier>> = {
  plan: "strong",
  edit: "mid",
  inspect: "cheap",
  summarize: "cheap",
  classify: "cheap",
};

export interface ReadOnlyRouteDecision {
  target: ModelRoute;
  tier: "cheap" | "selected";
  reason: string;
}

export interface EconomyUpgrade {
  from: ModelRoute;
  to: ModelRoute;
}

export function taskModel(kind: TaskKind, fallback: ModelRoute, settings: RoutingSettings): ModelRoute {
  if (DEFAULT_TASK_ROUTE[kind] === "cheap") return settings.cheapModel ?? fallback;
  if (settings.strategy !== "architect-executor") return fallback;
  return (kind === "plan" ? settings.architect : settings.executor) ?? fallback;
}

// A provider the settings know and have not switched off, with the model among its
// configured models.
export function routeConfigured(route: ModelRoute): boolean {
  const known = PROVIDERS.some((info) => info.id === route.providerId) || providerById(route.providerId).id === route.providerId;
  if (!known) return false;
  if (getProviderOverride(route.providerId).enabled === false) return false;
  return getConfiguredModels(providerById(route.providerId)).indexOf(route.model) >= 0;
}

export interface ReadOnlyRouteInput {
  fallback: ModelRoute;
  allowedTools?: readonly string[];
  mode?: string;
  useSelectedModel?: boolean;
  isSubAgent?: boolean;
  needs: RequestNeeds | ((route: ModelRoute) => RequestNeeds);
}

const CATALOGUE = new Set(AGENT_TOOL_DEFINITIONS.map((tool) => tool.name));

export function selectReadOnlyModel(input: ReadOnlyRouteInput, settings: RoutingSettings): ReadOnlyRouteDecision {
  const keep = (reason: string): ReadOnlyRouteDecision => ({ target: input.fallback, tier: "selected", reason });
  if (!settings.readOnlyEconomyEnabled) return keep("只读经济路由未开启");
  if (input.useSelectedModel) return keep("本次已手动锁定模型");
  if (input.isSubAgent) return keep("子任务沿用原有独立路由");
  if (input.mode === "plan" || (settings.strategy ?? "standard") !== "standard") return keep("计划或多模型分工沿用已选阶段模型");
  const tools = input.allowedTools ?? [];
  if (tools.length === 0 || tools.some((name) => !CATALOGUE.has(name) || !READ_ONLY_TOOLS.has(name))) {
    return keep("没有明确的全只读工具白名单，沿用原模型");
  }
  const cheap = settings.cheapModel;
  if (!cheap) return keep("未配置经济模型");
  if (!routeConfigured(cheap)) return keep("经济模型未启用或已不在配置模型列表");
  if (cheap.providerId === input.fallback.providerId && cheap.model === input.fallback.model) return keep("当前模型就是配置的经济模型");
  const needs = typeof input.needs === "function" ? input.needs(cheap) : input.needs;
  const mismatch = declaredCapabilityMismatch(cheap, needs);
  if (mismatch !== undefined) return keep("经济模型能力不满足：" + mismatch);
  return {
    target: { ...cheap },
    tier: "cheap",
    reason: "明确只读工具范围，经济模型已声明支持本次工具和输入能力；价格由配置决定，未保证更便宜",
  };
}

export function selectEconomyUpgrade(
  decision: ReadOnlyRouteDecision,
  selected: ModelRoute,
  settings: RoutingSettings,
): EconomyUpgrade | undefined {
  if (decision.tier !== "cheap" || (settings.strategy ?? "standard") !== "standard") return undefined;
  if (!settings.readOnlyEconomyEnabled || !settings.readOnlyEconomyUpgradeEnabled) return undefined;
  const from = decision.target;
  if (from.providerId !== selected.providerId || from.model === selected.model) return undefined;
  if (!routeConfigured(selected)) return undefined;
  return { from: { ...from }, to: { ...selected } };
}

export const ECONOMY_NO_KEY = "经济模型未配置凭据，沿用原模型";
export const ECONOMY_KEY_UNREADABLE = "经济模型系统凭据不可读，沿用原模型";
export const ECONOMY_UPGRADED = "经济模型未输出时发生明确模型级故障，已按开启的同站升级选项改用原模型；只重试当前请求，未重做工具";
export const ECONOMY_FAILED_OVER = "实际请求已按保存的故障切换策略改用另一模型，不计为本次经济模型";

export interface EconomyRoute {
  decision: ReadOnlyRouteDecision;
  upgrade?: EconomyUpgrade;
  // Whether route reports go out at all.
  reports: boolean;
}

// The economy choice of a main run: the decision, then the cheap model's credential (the
// run's key for the selected provider, else the stored one).
export async function chooseEconomyRoute(
  input: ReadOnlyRouteInput,
  settings: RoutingSettings,
  runKey: string | undefined,
  storedKey: (providerId: string) => Promise<string>,
): Promise<EconomyRoute> {
  const reports = !!settings.readOnlyEconomyEnabled && (settings.strategy ?? "standard") === "standard" && !input.isSubAgent;
  let decision = selectReadOnlyModel(input, settings);
  if (decision.tier === "cheap") {
    const keep = (reason: string): ReadOnlyRouteDecision => ({ target: input.fallback, tier: "selected", reason });
    try {
      const key = decision.target.providerId === input.fallback.providerId && runKey ? runKey : await storedKey(decision.target.providerId);
      if (key.trim() === "") decision = keep(ECONOMY_NO_KEY);
    } catch {
      decision = keep(ECONOMY_KEY_UNREADABLE);
    }
  }
  const upgrade = selectEconomyUpgrade(decision, input.fallback, settings);
  return { decision, upgrade, reports };
}

// The tier and reason of a route report: the decision's for its target, otherwise why
// another model answered.
export function economyReportLabel(route: EconomyRoute, answered: ModelRoute): { tier: "cheap" | "selected"; reason: string } {
  const target = route.decision.target;
  if (answered.providerId === target.providerId && answered.model === target.model) {
    return { tier: route.decision.tier, reason: route.decision.reason };
  }
  const upgraded = route.upgrade && route.upgrade.to.providerId === answered.providerId && route.upgrade.to.model === answered.model;
  return { tier: "selected", reason: upgraded ? ECONOMY_UPGRADED : ECONOMY_FAILED_OVER };
}
