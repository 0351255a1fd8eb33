// The one request the context summaries and the session memory make of the cheap model:
// one provider only, no tools, a deadline of its own, usage counted under the caller's
// purpose. The chat layer and the usage ledger are reached through `setCompactionServices`
// so this module depends on their shapes only; until the chat layer registers, every
// request fails and the callers keep their mechanical texts.
import { streamChatDetailed as providerStreamChatDetailed } from "../providers/chatFailover";
import { accountRequestUsage } from "../providers/usageAccounting";
import type { ChatMessage } from "../providers/chat";
import { getModelRoutingConfig } from "../providers/providerConfig";
import { abortError, signalReason } from "../providers/streamRead";

export interface CompactionRoute {
  providerId: string;
  model: string;
  apiKey?: string;
}

import type { RequestCompletedEvent, RequestUsage } from "../providers/failoverPolicy";

export type { RequestCompletedEvent, RequestUsage };

export interface TaskUsageBudgetLike {
  beforeRequest(signal?: AbortSignal): Promise<void>;
  observe?(event: RequestCompletedEvent): void;
  snapshot?(): { spent: number; limit: number; unpriced?: number } | undefined;
}

// The least of the chat layer's answer that these requests read.
export interface CompactionChatResult {
  text: string;
  thinking: string;
  providerId: string;
  model: string;
  usage: { inputTokens: number; outputTokens: number };
}

export interface CompactionRequestOptions {
  singleProvider?: boolean;
  maxOutputTokens?: number;
  taskUsageBudget?: TaskUsageBudgetLike;
  onRequestCompleted?: (event: RequestCompletedEvent) => void;
}

export type StreamChatDetailed = (
  providerId: string,
  model: string,
  messages: ChatMessage[],
  onDelta: ((text: string) => void) | undefined,
  signal: AbortSignal | undefined,
  tools: never[],
  apiKey: string | undefined,
  onThinking: ((thinking: string) => void) | undefined,
  reasoningLevel: string | undefined,
  requestOptions: CompactionRequestOptions,
) => Promise<CompactionChatResult>;

export interface CompactionServices {
  streamChatDetailed: StreamChatDetailed;
  // Records one request in the usage ledger; never throws.
  recordUsage?: (event: RequestCompletedEvent, purpose: string, sessionId?: string) => void;
  // The cheap model's route from the routing settings.
  cheapRoute: () => { providerId: string; model: string } | undefined;
}

export const COMPACTION_MODEL_MISSING = "模型调用层尚未接入当前运行时";

// The chat layer with its failover, and the usage ledger. The compaction layer declares
// the least it uses of the chat layer's records; the chat layer's function serves as is.
const defaults: CompactionServices = {
  streamChatDetailed: providerStreamChatDetailed as unknown as StreamChatDetailed,
  recordUsage: accountRequestUsage,
  cheapRoute: () => getModelRoutingConfig().cheapModel,
};
let services: CompactionServices = { ...defaults };

export function setCompactionServices(next: Partial<CompactionServices>): void {
  services = { ...services, ...next };
}

export function resetCompactionServices(): void {
  services = { ...defaults };
}

export function compactionServices(): CompactionServices {
  return services;
}

// The cheap route of a run: the run's key goes along only to the run's own provider.
export function cheapRouteFor(runProviderId: string | undefined, apiKey: string | undefined): CompactionRoute | undefined {
  let route: { providerId: string; model: string } | undefined;
  try {
    route = services.cheapRoute();
  } catch {
    // Unreadable routing settings mean no cheap model; the mechanical text stays.
    route = undefined;
  }
  if (!route || !route.providerId || !route.model) return undefined;
  const out: CompactionRoute = { providerId: route.providerId, model: route.model };
  if (apiKey !== undefined && route.providerId === runProviderId) out.apiKey = apiKey;
  return out;
}

export type CompactionFailureKind = "cancelled" | "budget" | "failed";

// Why a request failed, so that each caller decides what it passes on.
export class CompactionRequestError extends Error {
  readonly kind: CompactionFailureKind;
  readonly source: unknown;
  constructor(kind: CompactionFailureKind, message: string, cause: unknown) {
    super(message);
    this.name = "CompactionRequestError";
    this.kind = kind;
    this.source = cause;
  }
}

export interface CompactionRequest {
  route: CompactionRoute;
  messages: ChatMessage[];
  purpose: "compaction" | "memory";
  maxOutputTokens: number;
  timeoutMs: number;
  signal?: AbortSignal;
  taskUsageBudget?: TaskUsageBudgetLike;
  sessionId?: string;
  onUsage?: (result: CompactionChatResult & { usage: RequestUsage }) => void;
}

// A deadline that can be held while the task budget keeps the request waiting for the
// user, and then starts again in full.
class Deadline {
  readonly controller = new AbortController();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private startedAt = 0;
  private remaining: number;
  expired = false;

  constructor(private readonly timeoutMs: number) {
    this.remaining = timeoutMs;
    this.start(timeoutMs);
  }

  private start(ms: number): void {
    this.startedAt = Date.now();
    this.remaining = ms;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.expired = true;
      this.controller.abort(new Error("COMPACTION_TIMEOUT: 压缩请求超过 " + this.timeoutMs + " 毫秒"));
    }, Math.max(0, ms));
  }

  suspend(): void {
    if (this.timer === undefined) return;
    clearTimeout(this.timer);
    this.timer = undefined;
    this.remaining = Math.max(0, this.remaining - (Date.now() - this.startedAt));
  }

  resume(full: boolean): void {
    if (this.expired || this.controller.signal.aborted || this.timer !== undefined) return;
    this.start(full ? this.timeoutMs : this.remaining);
  }

  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}

function textLength(messages: readonly ChatMessage[]): number {
  let total = 0;
  for (const message of messages) total += typeof message.content === "string" ? message.content.length : JSON.stringify(message.content).length;
  return total;
}

// One request; resolves with the answer (its text may be empty) or throws a
// `CompactionRequestError`.
export async function requestCompactionModel(request: CompactionRequest): Promise<CompactionChatResult> {
  const { route, signal } = request;
  if (signal?.aborted) throw new CompactionRequestError("cancelled", "Aborted", signalReason(signal));
  const deadline = new Deadline(request.timeoutMs);
  const onRunAbort = (): void => deadline.controller.abort(signal ? signalReason(signal) : abortError());
  signal?.addEventListener("abort", onRunAbort);
  let budgetFailure: { error: unknown } | undefined;
  const budget = request.taskUsageBudget;
  const heldBudget: TaskUsageBudgetLike | undefined = budget
    ? {
        beforeRequest: async (inner?: AbortSignal) => {
          // The budget holds a request only once the ceiling is reached; the time spent
          // waiting for the user's answer is not the model's time.
          let holds = false;
          try {
            const snap = budget.snapshot ? budget.snapshot() : undefined;
            holds = Boolean(snap && snap.spent >= snap.limit);
          } catch {
            holds = false;
          }
          deadline.suspend();
          try {
            await budget.beforeRequest(inner);
          } catch (error) {
            budgetFailure = { error };
            throw error;
          } finally {
            deadline.resume(holds);
          }
        },
        observe: budget.observe ? (event: RequestCompletedEvent) => budget.observe!(event) : undefined,
        snapshot: budget.snapshot ? () => budget.snapshot!() : undefined,
      }
    : undefined;
  let success: RequestCompletedEvent | undefined;
  const record = (event: RequestCompletedEvent): void => {
    try {
      services.recordUsage?.(event, request.purpose, request.sessionId);
    } catch {
      // Counting never changes the outcome of a finished request.
    }
  };
  const options: CompactionRequestOptions = {
    singleProvider: true,
    maxOutputTokens: request.maxOutputTokens,
    onRequestCompleted: (event) => {
      if (event.outcome === "success" && !event.probe) success = event;
      else record(event);
    },
  };
  if (heldBudget) options.taskUsageBudget = heldBudget;
  try {
    // The deadline ends the wait even when the chat layer were slow to notice the abort.
    const stopped = new Promise<never>((_, reject) => {
      const dsignal = deadline.controller.signal;
      if (dsignal.aborted) reject(signalReason(dsignal));
      else dsignal.addEventListener("abort", () => reject(signalReason(dsignal)), { once: true });
    });
    const answer = services.streamChatDetailed(
      route.providerId,
      route.model,
      request.messages,
      undefined,
      deadline.controller.signal,
      [],
      route.apiKey,
      undefined,
      undefined,
      options,
    );
    // The losing side of the race must not surface as an unhandled rejection.
    stopped.catch(() => undefined);
    answer.catch(() => undefined);
    const result = await Promise.race([answer, stopped]);
    const reportedIn = result.usage && result.usage.inputTokens > 0 ? result.usage.inputTokens : 0;
    const reportedOut = result.usage && result.usage.outputTokens > 0 ? result.usage.outputTokens : 0;
    const usage: RequestUsage = {
      inputTokens: reportedIn || Math.ceil(textLength(request.messages) / 4),
      outputTokens: reportedOut || Math.ceil(((result.text ?? "").length + (result.thinking ?? "").length) / 4),
    };
    if (!reportedIn || !reportedOut) usage.estimated = true;
    record({
      providerId: success?.providerId ?? result.providerId ?? route.providerId,
      model: success?.model ?? result.model ?? route.model,
      probe: false,
      outcome: "success",
      durationMs: success?.durationMs ?? 0,
      usage,
    });
    request.onUsage?.({ ...result, usage });
    return result;
  } catch (error) {
    if (signal?.aborted) throw new CompactionRequestError("cancelled", "Aborted", signalReason(signal));
    const message = error instanceof Error ? error.message : String(error);
    if (budgetFailure && !deadline.expired) throw new CompactionRequestError("budget", message, budgetFailure.error);
    throw new CompactionRequestError("failed", message, error);
  } finally {
    deadline.dispose();
    signal?.removeEventListener("abort", onRunAbort);
  }
}
