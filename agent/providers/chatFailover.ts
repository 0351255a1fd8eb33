// The one entry through which the engine asks a model for an answer. It builds the
// ordered queue of candidate targets (provider and model), skips those that cannot serve
// the request, sends to one target after another with bounded retries and back-off under
// one overall deadline and a cap on upstream requests, keeps breakers and statistics up
// to date, and answers the first complete reply with a record of every attempt. Output
// that reached the caller is never sent again, to this provider or any other.

import { markExecutionFailure } from "../loop/executionFailure";
import type { ChatMessage, ChatToolDefinition, StreamedReply, ToolCall } from "./chatBindings";
import {
  abortable,
  canUpgradeEconomyFailure,
  classifyProviderFailure,
  createRequestDeadline,
  createRequestReporter,
  FAILOVER_DEADLINE_MESSAGE,
  failoverTuningOf,
  failureScope,
  nextDelay,
  normalizeAbortFailure,
  recoveryDecision,
  signalReason,
  waitForRetry,
  type FailoverTuning,
  type RequestCompletedEvent,
  type RequestDeadline,
  type RequestUsage,
} from "./failoverPolicy";
import { capabilityMismatch, declaredCapabilityMismatch, describeRequestNeeds } from "./providerCapability";
import { createFailoverHistory, failoverHistory, formatFailoverTrace, type FailoverAttempt, type FailoverHistory } from "./providerFailover";
import { createProviderHealth, endpointKey, providerHealth, type ProviderHealth } from "./providerHealth";
import { createProbeLeases, probeLeases, type ProbeLeases } from "./providerProbe";
import { createProviderStats, providerStats, type EndpointRef, type ProviderStats } from "./providerStats";
import { providerById } from "./providers";
import { defaultProviderEnv, type ProviderEnv } from "./providerEnv";
import { createUsageAccounting, type AccountRequestUsage } from "./usageAccounting";
import { accountRequestUsage } from "./usageAccounting";
import { createUsageBudgets, isUsageBudgetStop, usageBudgets, type UsageBudgets } from "./usageBudget";
import { createUsageLedger } from "./usageLedger";

export interface EconomyUpgrade {
  from: EndpointRef;
  to: EndpointRef;
}

// The per-task budget as the chat layer uses it.
export interface ChatTaskBudget {
  beforeRequest(signal?: AbortSignal): Promise<void>;
  observe(event: RequestCompletedEvent): void;
}

export interface FailoverEvent {
  from: EndpointRef;
  to: EndpointRef;
  reason: string;
  attempt: number;
  intent?: "economy-upgrade";
}

export interface ChatRequestOptions {
  probe?: boolean;
  singleProvider?: boolean;
  maxAttempts?: number;
  maxOutputTokens?: number;
  requireDeclaredCapabilities?: boolean;
  economyUpgrade?: EconomyUpgrade;
  localeEnhancement?: unknown;
  taskUsageBudget?: ChatTaskBudget;
  onFailover?: (event: FailoverEvent) => void;
  onRequest?: () => void;
  onRequestCompleted?: (event: RequestCompletedEvent) => unknown;
}

export interface ChatResult {
  text: string;
  thinking: string;
  providerId: string;
  model: string;
  usage: { inputTokens: number; outputTokens: number };
  switched: boolean;
  toolCalls: ToolCall[];
  attempts: FailoverAttempt[];
}

export type TextObserver = (text: string) => void;

// Members a failure of a chat call may carry besides its text.
export interface ChatFailure extends Error {
  failoverTrace?: string;
  failoverBudgetExhausted?: boolean;
}

const NO_AVAILABLE_PROVIDER = "NO_AVAILABLE_PROVIDER";
const UPGRADE_UNAVAILABLE = "同站升级目标已停用或不在配置模型列表";
const UPGRADE_COOLDOWN = "PROVIDER_COOLDOWN: 同站经济升级不额外发送探活请求，请先测试连接";
const MSG_FAILOVER_NOTICE = "供应商切换通知失败，请求继续执行";
const MSG_UPGRADE_NOTICE = "经济模型升级通知失败，请求继续执行";

// A failure of the caller's own text observer: rethrown as it is, never taken for a
// provider failure.
class ObserverFailure {
  constructor(readonly cause: unknown) {}
}

function isPositiveCount(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

function asError(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string") return value as Error;
  if (typeof value === "string") return new Error(value);
  let text: string;
  try {
    text = JSON.stringify(value) ?? String(value);
  } catch {
    text = String(value);
  }
  return new Error(text);
}

function named(error: unknown, name: string): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === name;
}

export interface ChatExecutorParts {
  health: ProviderHealth;
  stats: ProviderStats;
  history: FailoverHistory;
  probes: ProbeLeases;
  budgets: UsageBudgets;
  accountRequestUsage: AccountRequestUsage;
}

export interface ChatExecutor {
  streamChatDetailed(
    providerId: string,
    model: string,
    messages: readonly ChatMessage[],
    onDelta?: TextObserver,
    signal?: AbortSignal,
    tools?: readonly ChatToolDefinition[],
    apiKey?: string,
    onThinking?: TextObserver,
    reasoningLevel?: string,
    requestOptions?: ChatRequestOptions,
  ): Promise<ChatResult>;
  testProviderConnection(
    providerId: string,
    model: string,
    signal?: AbortSignal,
    onProbe?: () => void,
    observer?: (event: RequestCompletedEvent) => unknown,
    taskUsageBudget?: ChatTaskBudget,
  ): Promise<ChatResult>;
  providerDisplayName(providerId: string): string;
  buildFailoverCandidates(providerId: string, model: string, tuning?: FailoverTuning): EndpointRef[];
  orderByModelHealth(queue: readonly EndpointRef[]): EndpointRef[];
}

// The parts of a new window or run sharing one environment.
export function createChatParts(env: ProviderEnv): ChatExecutorParts {
  const stats = createProviderStats(env);
  const ledger = createUsageLedger(env);
  return {
    stats,
    health: createProviderHealth(env, stats),
    history: createFailoverHistory(env),
    probes: createProbeLeases(env),
    budgets: createUsageBudgets(env, ledger),
    accountRequestUsage: createUsageAccounting(env, ledger),
  };
}

interface CallState {
  providerId: string;
  model: string;
  attempts: FailoverAttempt[];
  budgetExhausted: boolean;
}

export function createChatExecutor(env: ProviderEnv, parts: ChatExecutorParts = createChatParts(env)): ChatExecutor {
  const { health, stats, history, probes, budgets } = parts;
  const bindings = env.bindings;

  function providerDisplayName(providerId: string): string {
    const entry = providerById(providerId);
    return entry.id === providerId ? entry.name : providerId;
  }

  function buildFailoverCandidates(providerId: string, model: string, tuning: FailoverTuning = failoverTuningOf(bindings)): EndpointRef[] {
    const routing = bindings.getModelRoutingConfig();
    const primary = model.trim() || (bindings.getProviderModelQueue(providerId, routing)[0] ?? "");
    if (primary === "") return [];
    if (!routing.failoverEnabled || routing.providerOrder.length < 2) return [{ providerId, model: primary }];
    const listed = routing.providerOrder.indexOf(providerId);
    const order = listed >= 0 ? routing.providerOrder.slice(listed).concat(routing.providerOrder.slice(0, listed)) : [providerId].concat(routing.providerOrder);
    const providers = order.filter((id, index) => order.indexOf(id) === index);
    const seen = new Set<string>();
    const queue: EndpointRef[] = [];
    const add = (id: string, m: string) => {
      const key = endpointKey(id, m);
      if (seen.has(key) || queue.length >= tuning.targetLimit) return;
      seen.add(key);
      queue.push({ providerId: id, model: m.trim() });
    };
    add(providerId, primary);
    for (const m of bindings.getProviderModelQueue(providerId, routing)) add(providerId, m);
    for (const id of providers) {
      if (id === providerId) continue;
      for (const m of bindings.getProviderModelQueue(id, routing)) add(id, m);
    }
    return queue;
  }

  // Within each run of one provider's targets, the first stays first and the models whose
  // breaker is open go last; nothing is removed.
  function orderByModelHealth(queue: readonly EndpointRef[]): EndpointRef[] {
    const out: EndpointRef[] = [];
    let start = 0;
    while (start < queue.length) {
      let end = start + 1;
      while (end < queue.length && (queue[end] as EndpointRef).providerId === (queue[start] as EndpointRef).providerId) end++;
      const run = queue.slice(start, end);
      const rest = run.slice(1);
      const open = rest.filter((t) => health.isModelRouteUnavailable(t.providerId, t.model));
      out.push(run[0] as EndpointRef, ...rest.filter((t) => open.indexOf(t) < 0), ...open);
      start = end;
    }
    return out;
  }

  function rememberFailoverTrace(call: CallState, settled: EndpointRef, switched: boolean, deadline: boolean): void {
    if (call.attempts.length < 2 && !deadline) return;
    try {
      history.recordFailoverTrace({
        at: new Date(env.clock.now()).toISOString(),
        requestedProviderId: call.providerId,
        requestedModel: call.model,
        settledProviderId: settled.providerId,
        settledModel: settled.model,
        switched,
        summary: formatFailoverTrace(call.attempts, providerDisplayName),
        attempts: call.attempts.map((a) => ({ ...a })),
      });
    } catch {
      // The history is advisory; the store reports its own write failures.
    }
  }

  function attachFailoverTrace(failure: unknown, call: CallState, deadline: boolean): unknown {
    const error = asError(failure) as ChatFailure;
    const allWithoutKey = call.attempts.length > 0 && call.attempts.every((a) => a.skipReason === "no-key");
    markExecutionFailure(error, named(error, "KeyringError") ? "internal" : allWithoutKey ? "configuration" : "provider");
    if (call.attempts.length >= 2 || call.budgetExhausted || deadline) {
      error.failoverTrace = formatFailoverTrace(call.attempts, providerDisplayName);
      if (call.budgetExhausted) error.failoverBudgetExhausted = true;
    }
    return error;
  }

  async function executeChatDetailed(
    call: CallState,
    queue: EndpointRef[],
    upgradeRoute: boolean,
    messages: readonly ChatMessage[],
    onDelta: TextObserver | undefined,
    deadline: RequestDeadline,
    tools: readonly ChatToolDefinition[],
    apiKey: string | undefined,
    onThinking: TextObserver | undefined,
    reasoningLevel: string | undefined,
    options: ChatRequestOptions,
    tuning: FailoverTuning,
  ): Promise<ChatResult> {
    const probe = options.probe === true;
    const signal = deadline.signal;
    const budget = options.taskUsageBudget;
    const locked = new Set<string>();
    let requestCount = 0;
    let lastFailure: unknown;
    let confinedTo: string | undefined;
    let upgradePermitted = false;
    let lastRequested: EndpointRef | undefined;
    const callerCap = typeof options.maxAttempts === "number" && Number.isFinite(options.maxAttempts) ? Math.trunc(options.maxAttempts) : Infinity;
    const attemptCap = upgradeRoute || probe ? 1 : Math.max(1, Math.min(tuning.attemptsPerProvider, callerCap));
    const needsAudio = describeRequestNeeds(messages, tools).audio;

    const notify = (event: FailoverEvent, message: string) => {
      try {
        options.onFailover?.(event);
      } catch {
        env.warn(message);
      }
    };

    targets: for (let index = 0; index < queue.length; index++) {
      const target = queue[index] as EndpointRef;
      const { providerId, model } = target;
      if (upgradeRoute && index > 0 && !upgradePermitted) break;
      deadline.check();
      const attempt: FailoverAttempt = { providerId, model, outcome: "skipped", requests: 0 };
      if (upgradeRoute && index > 0) attempt.intent = "economy-upgrade";
      call.attempts.push(attempt);
      let firstRequestAt: number | undefined;
      const touch = () => {
        if (firstRequestAt !== undefined) attempt.durationMs = env.clock.now() - firstRequestAt;
      };

      if (upgradeRoute) {
        const known = providerById(providerId).id === providerId;
        if (!known || bindings.getProviderOverride(providerId).enabled === false || bindings.getConfiguredModels(providerId).indexOf(model) < 0) {
          attempt.skipReason = "capability";
          attempt.detail = UPGRADE_UNAVAILABLE;
          lastFailure = new Error("PROVIDER_CAPABILITY: " + UPGRADE_UNAVAILABLE);
          continue;
        }
      }
      if (confinedTo !== undefined && providerId !== confinedTo) {
        attempt.skipReason = "model-missing-scope";
        break;
      }
      let halfOpen = false;
      if (!probe) {
        if (locked.has(providerId)) {
          attempt.skipReason = "provider-locked";
          continue;
        }
        const breaker = health.getProviderHealth(providerId);
        if (upgradeRoute && breaker.status === "half-open") {
          attempt.skipReason = "cooldown";
          lastFailure = new Error(UPGRADE_COOLDOWN);
          continue;
        }
        if (breaker.status === "open") {
          attempt.skipReason = "cooldown";
          const exhausted = breaker.lastError?.kind === "quota" ? "（余额已判定耗尽）" : "";
          lastFailure = new Error("PROVIDER_COOLDOWN: " + providerDisplayName(providerId) + " 正在冷却" + exhausted + "，请稍后重试或测试连接");
          continue;
        }
        halfOpen = breaker.status === "half-open";
      }

      const targetMessages = probe
        ? messages.slice()
        : env.projectLocaleMessages(providerId, model, messages, options.localeEnhancement ?? env.getLocaleEnhancementConfig());
      const needs = describeRequestNeeds(targetMessages, tools);
      let mismatch: string | undefined;
      if (options.requireDeclaredCapabilities) mismatch = declaredCapabilityMismatch(target, needs, bindings);
      else if (needs.audio || (!probe && index > 0)) mismatch = capabilityMismatch(target, needs, bindings);
      if (mismatch !== undefined) {
        attempt.skipReason = "capability";
        attempt.detail = mismatch;
        if (needsAudio || options.requireDeclaredCapabilities) lastFailure = new Error("PROVIDER_CAPABILITY: " + mismatch);
        continue;
      }

      let key: string;
      try {
        key = typeof apiKey === "string" && apiKey !== "" && providerId === call.providerId ? apiKey : await abortable(env.getApiKey(providerId), signal);
      } catch (error) {
        if (signal.aborted) throw signalReason(signal);
        lastFailure = error;
        continue;
      }
      if (!/\S/.test(key)) {
        attempt.skipReason = "no-key";
        continue;
      }
      if (!probe && requestCount >= tuning.requestLimit) {
        attempt.skipReason = "budget";
        call.budgetExhausted = true;
        break;
      }
      if (!upgradeRoute && call.attempts.length > 1) {
        let from = call.attempts[call.attempts.length - 2] as FailoverAttempt;
        for (let i = call.attempts.length - 2; i >= 0; i--) {
          if ((call.attempts[i] as FailoverAttempt).requests > 0) {
            from = call.attempts[i] as FailoverAttempt;
            break;
          }
        }
        notify(
          {
            from: { providerId: from.providerId, model: from.model },
            to: { providerId, model },
            reason: from.kind ?? from.skipReason ?? "network",
            attempt: call.attempts.length,
          },
          MSG_FAILOVER_NOTICE,
        );
      }
      const protocol = bindings.getEffectiveProtocol(providerId);

      if (halfOpen) {
        // One one-token request must show whether a cooled provider has recovered.
        const pausedBudget: ChatTaskBudget | undefined = budget && {
          beforeRequest: (s) => deadline.pauseFor(() => budget.beforeRequest(s)),
          observe: (event) => budget.observe(event),
        };
        try {
          await testProviderConnection(providerId, model, signal, () => {
            requestCount++;
            attempt.requests++;
            if (firstRequestAt === undefined) firstRequestAt = env.clock.now();
          }, undefined, pausedBudget);
          touch();
        } catch (error) {
          touch();
          if (isUsageBudgetStop(error)) throw error;
          if (signal.aborted) throw signalReason(signal);
          lastFailure = error;
          if (named(error, "ProbeBusyError")) attempt.skipReason = "probe-busy";
          continue;
        }
      }

      for (let a = 0; a < attemptCap; a++) {
        deadline.check();
        if (budget) await deadline.pauseFor(() => budget.beforeRequest(signal));
        budgets.assertGlobalUsageBudget();
        if (!probe && requestCount >= tuning.requestLimit) {
          attempt.skipReason = "budget";
          call.budgetExhausted = true;
          break targets;
        }
        deadline.check();
        if (upgradeRoute && index > 0 && (call.attempts[0] as FailoverAttempt).requests > 0) {
          const first = call.attempts[0] as FailoverAttempt;
          notify(
            {
              from: { providerId: first.providerId, model: first.model },
              to: { providerId, model },
              reason: first.kind ?? "model-missing",
              attempt: call.attempts.length,
              intent: "economy-upgrade",
            },
            MSG_UPGRADE_NOTICE,
          );
          deadline.check();
        }

        requestCount++;
        attempt.requests++;
        options.onRequest?.();
        const observation = { model, previous: a === 0 ? lastRequested : undefined };
        lastRequested = { providerId, model };
        const report = createRequestReporter(options.onRequestCompleted, env.warn);
        let emitted = false;
        const wrap = (observer: TextObserver | undefined): TextObserver => (text) => {
          if (signal.aborted) throw signalReason(signal);
          emitted = true;
          if (!observer) return;
          try {
            observer(text);
          } catch (error) {
            throw new ObserverFailure(error);
          }
        };
        const startedAt = env.clock.now();
        if (firstRequestAt === undefined) firstRequestAt = startedAt;
        let reply: StreamedReply;
        try {
          if (protocol === "anthropic" || protocol === "responses") {
            const send = protocol === "anthropic" ? bindings.streamAnthropic : bindings.streamResponses;
            reply = await send(providerId, model, targetMessages, key, wrap(onDelta), signal, tools, wrap(onThinking), options.maxOutputTokens);
          } else {
            reply = await bindings.streamOpenAICompat(providerId, model, targetMessages, key, wrap(onDelta), signal, tools, wrap(onThinking), reasoningLevel, options.maxOutputTokens);
          }
        } catch (thrown) {
          const durationMs = env.clock.now() - startedAt;
          touch();
          report({ providerId, model, probe, outcome: signal.aborted ? "cancelled" : "failure", durationMs });
          if (signal.aborted) throw signalReason(signal);
          if (thrown instanceof ObserverFailure) {
            attempt.outcome = "failed";
            throw markExecutionFailure(thrown.cause, "internal");
          }
          const error = normalizeAbortFailure(asError(thrown), emitted);
          const failure = classifyProviderFailure(error, emitted);
          const decision = recoveryDecision(failure, a, tuning);
          const healthScope = failure.kind === "request" ? "none" : failureScope(failure, tuning);
          health.recordProviderFailure(providerId, failure, { ...observation, healthScope, durationMs });
          if (healthScope === "provider") locked.add(providerId);
          await stats.flushEndpointStats();
          attempt.outcome = "failed";
          attempt.kind = failure.kind;
          if (failure.code !== 0) attempt.code = failure.code;
          else delete attempt.code;
          lastFailure = error;

          if (upgradeRoute) {
            if (index === 0 && canUpgradeEconomyFailure(failure, emitted, tuning.accountThrottleSeconds)) {
              upgradePermitted = true;
              continue targets;
            }
            rememberFailoverTrace(call, { providerId, model }, false, false);
            throw attachFailoverTrace(error, call, false);
          }
          if (decision === "throw" || probe) {
            rememberFailoverTrace(call, { providerId, model }, false, false);
            throw attachFailoverTrace(error, call, false);
          }
          if (decision === "model-failover") {
            confinedTo = providerId;
            continue targets;
          }
          if (failure.kind === "quota") {
            bindings.markProviderBalanceExhausted(providerId);
            continue targets;
          }
          if (decision === "failover" || a === attemptCap - 1) continue targets;
          await waitForRetry(nextDelay(a, failure.retryAfter, env.random), signal, env.clock);
          touch();
          continue;
        }

        deadline.check();
        const durationMs = env.clock.now() - startedAt;
        touch();
        const reported = { inputTokens: reply.usage?.inputTokens, outputTokens: reply.usage?.outputTokens };
        const usage: RequestUsage = {
          inputTokens: isPositiveCount(reported.inputTokens) ? reported.inputTokens : Math.ceil(JSON.stringify(targetMessages).length / 4),
          outputTokens: isPositiveCount(reported.outputTokens)
            ? reported.outputTokens
            : Math.ceil((reply.text.length + reply.thinking.length + JSON.stringify(reply.toolCalls).length) / 4),
        };
        if (!isPositiveCount(reported.inputTokens) || !isPositiveCount(reported.outputTokens)) usage.estimated = true;
        const event: RequestCompletedEvent = { providerId, model, probe, outcome: "success", durationMs, usage };
        budget?.observe({ ...event, usage: { ...usage } });
        report(event);
        health.recordProviderSuccess(providerId, durationMs, observation);
        health.recordModelSuccess(providerId, model, durationMs);
        await stats.flushEndpointStats();
        attempt.outcome = "success";
        const switched = providerId !== call.providerId || model.trim() !== call.model.trim();
        rememberFailoverTrace(call, { providerId, model }, switched, false);
        return {
          text: reply.text,
          thinking: reply.thinking,
          providerId,
          model,
          usage: {
            inputTokens: isPositiveCount(reported.inputTokens) ? reported.inputTokens : 0,
            outputTokens: isPositiveCount(reported.outputTokens) ? reported.outputTokens : 0,
          },
          switched,
          toolCalls: reply.toolCalls,
          attempts: call.attempts.map((x) => ({ ...x })),
        };
      }
    }

    const settled = lastRequested ?? { providerId: call.providerId, model: call.model };
    rememberFailoverTrace(call, settled, false, false);
    throw attachFailoverTrace(lastFailure ?? new Error(NO_AVAILABLE_PROVIDER), call, false);
  }

  async function streamChatDetailed(
    providerId: string,
    model: string,
    messages: readonly ChatMessage[],
    onDelta?: TextObserver,
    signal?: AbortSignal,
    tools: readonly ChatToolDefinition[] = [],
    apiKey?: string,
    onThinking?: TextObserver,
    reasoningLevel?: string,
    requestOptions: ChatRequestOptions = {},
  ): Promise<ChatResult> {
    if (signal?.aborted) throw signalReason(signal);
    budgets.assertGlobalUsageBudget();
    bindings.validateChatAudio(messages);
    const tuning = failoverTuningOf(bindings);
    const deadline = createRequestDeadline(tuning.totalDeadlineMs, signal, env.clock);
    const call: CallState = { providerId, model, attempts: [], budgetExhausted: false };
    const options = requestOptions;
    try {
      const probe = options.probe === true;
      const single = options.singleProvider === true;
      const up = options.economyUpgrade;
      const upgradeRoute =
        !probe &&
        !single &&
        options.requireDeclaredCapabilities === true &&
        !!up &&
        up.from.providerId === providerId &&
        up.from.model === model &&
        up.to.providerId === providerId &&
        up.to.model !== up.from.model &&
        up.to.model.trim() !== "";
      let queue: EndpointRef[];
      if (upgradeRoute && up) queue = [up.from, up.to].slice(0, tuning.targetLimit);
      else if (single) queue = [{ providerId, model }];
      else queue = buildFailoverCandidates(providerId, model, tuning);
      if (!probe) queue = orderByModelHealth(queue);
      const result = await abortable(
        executeChatDetailed(call, queue, upgradeRoute, messages, onDelta, deadline, tools, apiKey, onThinking, reasoningLevel, options, tuning),
        deadline.signal,
      );
      if (tools.length > 0) bindings.assertNativeToolCalls(result.text, result.toolCalls.length, tools.length);
      return result;
    } catch (error) {
      if (!deadline.expired()) throw error;
      let last = call.attempts[call.attempts.length - 1];
      if (!last) {
        last = { providerId, model, outcome: "skipped", requests: 0 };
        call.attempts.push(last);
      }
      last.outcome = "skipped";
      last.skipReason = "deadline";
      rememberFailoverTrace(call, { providerId: last.providerId, model: last.model }, false, true);
      throw attachFailoverTrace(new Error(FAILOVER_DEADLINE_MESSAGE), call, true);
    } finally {
      deadline.dispose();
    }
  }

  function testProviderConnection(
    providerId: string,
    model: string,
    signal?: AbortSignal,
    onProbe?: () => void,
    observer: (event: RequestCompletedEvent) => unknown = (event) => parts.accountRequestUsage(event, "probe"),
    taskUsageBudget?: ChatTaskBudget,
  ): Promise<ChatResult> {
    return probes.probeOnce(
      providerId,
      async (probeSignal) => {
        const report = createRequestReporter(observer, env.warn);
        let kept: RequestCompletedEvent | undefined;
        const result = await streamChatDetailed(providerId, model, [{ role: "user", content: "OK" }], undefined, probeSignal, [], undefined, undefined, undefined, {
          singleProvider: true,
          maxOutputTokens: 1,
          probe: true,
          onRequest: onProbe,
          taskUsageBudget,
          onRequestCompleted: (event) => {
            if (event.outcome === "success") kept = event;
            else createRequestReporter(observer, env.warn)(event);
          },
        });
        const input = isPositiveCount(result.usage.inputTokens) ? result.usage.inputTokens : 1;
        const output = isPositiveCount(result.usage.outputTokens)
          ? result.usage.outputTokens
          : Math.ceil((result.text.length + result.thinking.length) / 4);
        const usage: RequestUsage = { inputTokens: input, outputTokens: output };
        if (!isPositiveCount(result.usage.inputTokens) || !isPositiveCount(result.usage.outputTokens)) usage.estimated = true;
        report({ providerId, model, probe: true, outcome: "success", durationMs: kept ? kept.durationMs : 0, usage });
        return { ...result, usage: { inputTokens: input, outputTokens: output } };
      },
      signal,
    );
  }

  return { streamChatDetailed, testProviderConnection, providerDisplayName, buildFailoverCandidates, orderByModelHealth };
}

// The chat layer of this page or run.
export const chatExecutor = createChatExecutor(defaultProviderEnv, {
  health: providerHealth,
  stats: providerStats,
  history: failoverHistory,
  probes: probeLeases,
  budgets: usageBudgets,
  accountRequestUsage,
});
export const streamChatDetailed = chatExecutor.streamChatDetailed;
export const testProviderConnection = chatExecutor.testProviderConnection;
export const providerDisplayName = chatExecutor.providerDisplayName;
export const buildFailoverCandidates = chatExecutor.buildFailoverCandidates;

