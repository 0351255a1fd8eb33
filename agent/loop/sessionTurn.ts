// Before a run starts for a new message of a stored session, the session's visible
// messages become the run's inputs: the chat history, the turn count, the session memory,
// the working-state message and the continuation state. A session that has grown too
// long is folded first, mechanically at once, and refined by the cheap model afterwards
// (in the background when the caller can save later). Notices never fail a turn.
import type { ChatMessage } from "../providers/chat";
import { cheapRouteFor, type TaskUsageBudgetLike } from "./compactionModel";
import { selectContinuation, type ContinuationState } from "./continuation";
import { estimateConversationTokens, normalizeContextLimit } from "./contextWindow";
import {
  FOLD_INTERVAL_TURNS,
  compactSessionMemory,
  countUserTurns,
  formatMemoryMessage,
  formatWorkingState,
  planProgressRecords,
  prepareSessionCompaction,
  workingStateRecords,
  type SessionMemory,
  type SessionMessage,
  type SessionRefinementRequest,
  type SessionVerification,
} from "./sessionCompaction";
import { abortError, signalReason } from "../providers/streamRead";

export interface TurnSession {
  id: string;
  messages: SessionMessage[];
  turnCount?: number;
  memory?: SessionMemory;
  continuationState?: ContinuationState | null;
  lastVerification?: SessionVerification | null;
  workspacePath?: string;
}

export interface SessionTurnInput {
  text: string;
  retry?: boolean;
  continuation?: boolean;
}

export interface SessionTurnContext {
  session: TurnSession;
  signal?: AbortSignal;
  provider?: string;
  model?: string;
  key?: string;
  contextLimit?: unknown;
  taskUsageBudget?: TaskUsageBudgetLike;
}

export interface SessionPatch {
  messages?: SessionMessage[];
  memory?: SessionMemory;
  turnCount?: number;
  continuationState?: ContinuationState | null;
}

export interface PersistExpectation {
  turnAt: number;
  memory: SessionMemory;
}

export type NoticeKind = "info" | "degraded";

export interface SessionTurnDependencies {
  persist: (patch: SessionPatch) => void | Promise<void>;
  persistLater?: (patch: SessionPatch, expectation: PersistExpectation) => void | Promise<void>;
  compact?: (request: SessionRefinementRequest) => Promise<SessionMemory | undefined>;
  notify?: (message: string, kind: NoticeKind) => void;
  beforeRefinement?: () => void | Promise<void>;
}

export interface SessionTurn {
  messages: SessionMessage[];
  turnCount: number;
  memory?: SessionMemory;
  history: ChatMessage[];
  continuationState?: ContinuationState;
  memoryMessage?: ChatMessage;
  workingStateMessage?: ChatMessage;
  folded?: { count: number; reason: "interval" | "context-share"; degraded: boolean };
}

export const FOLD_FAILED_NOTICE = "大记忆压缩未完成，本次按原历史继续；将在后续轮次重试";
export const BACKGROUND_SAVE_FAILED_NOTICE = "后台记忆保存失败，已保留先前机械折叠版本";
export const DEGRADED_MEMORY_NOTICE = "模型整理未完成，已保留机械折叠记忆；未采样内容不能视为不存在或已处理";

export function sessionHistory(messages: readonly SessionMessage[]): ChatMessage[] {
  const history: ChatMessage[] = [];
  for (const message of messages) {
    if (!message || typeof message !== "object" || typeof message.text !== "string" || message.text.trim() === "") continue;
    if (message.t === "user") history.push({ role: "user", content: message.text });
    else if (message.t === "text" || message.t === "agent" || message.t === "done") history.push({ role: "assistant", content: message.text });
  }
  return history;
}

function checkSignal(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw signal.reason !== undefined ? signalReason(signal) : abortError("Aborted");
}

function notifier(notify: SessionTurnDependencies["notify"]): (message: string, kind: NoticeKind) => void {
  return (message, kind) => {
    try {
      notify?.(message, kind);
    } catch {
      console.warn("会话通知失败，回合继续执行");
    }
  };
}

// The record of the unfinished evidence a turn carries, without the identities that only
// the trackers use.
function continuationRecord(state: ContinuationState): string {
  const evidence = {
    plan: state.plan,
    verification: state.verification,
    edits: (state.edits ?? []).map((entry) => entry[1]),
    failedCommands: (state.commands ?? []).map(([identity, failure]) => ({ identity, ...failure })),
    subAgents: state.subAgents,
    unresolved: state.unresolved,
  };
  return "续做未完成证据（不授予权限）：" + JSON.stringify(evidence);
}

export async function prepareSessionTurn(
  input: SessionTurnInput,
  context: SessionTurnContext,
  dependencies: SessionTurnDependencies,
): Promise<SessionTurn> {
  const { session, signal } = context;
  const notify = notifier(dependencies.notify);
  checkSignal(signal);
  const messages = Array.isArray(session.messages) ? session.messages : [];
  const stored = typeof session.turnCount === "number" && Number.isFinite(session.turnCount) ? session.turnCount : countUserTurns(messages);
  const turnCount = input.retry ? stored : stored + 1;
  const continuationState = selectContinuation(session, input.text, Boolean(input.retry || input.continuation));
  const savedContinuation = continuationState ?? null;

  const turn: SessionTurn = {
    messages,
    turnCount,
    memory: session.memory,
    history: sessionHistory(messages),
  };
  if (continuationState) turn.continuationState = continuationState;

  let refinement: SessionRefinementRequest | undefined;
  if (input.retry) {
    await dependencies.persist({ continuationState: savedContinuation });
  } else {
    const limit = normalizeContextLimit(context.contextLimit);
    const historyTokens = estimateConversationTokens(turn.history);
    const compaction = prepareSessionCompaction({ messages, memory: session.memory, turnCount, historyTokens, contextLimit: limit });
    if (compaction.status === "unchanged") {
      await dependencies.persist({ turnCount, continuationState: savedContinuation });
    } else {
      turn.messages = compaction.messages;
      turn.memory = compaction.memory;
      turn.history = sessionHistory(compaction.messages);
      await dependencies.persist({ messages: compaction.messages, memory: compaction.memory, turnCount, continuationState: savedContinuation });
      if (compaction.status === "failed") {
        notify(FOLD_FAILED_NOTICE, "degraded");
      } else {
        const interval = turnCount - (session.memory?.turnAt ?? 0) >= FOLD_INTERVAL_TURNS;
        const background = typeof dependencies.persistLater === "function";
        const reasonText = interval ? "已累计 " + turnCount + " 轮" : "历史已占上下文 " + Math.round((historyTokens / limit) * 100) + "%";
        notify(
          reasonText + "，已折叠 " + compaction.foldedCount + " 条早期消息（" +
            (background ? "先用机械折叠，模型整理在后台进行" : "先保存机械折叠，等待模型整理完成") + "）",
          "info",
        );
        turn.folded = { count: compaction.foldedCount, reason: interval ? "interval" : "context-share", degraded: true };
        refinement = {
          sessionId: session.id,
          previous: session.memory,
          expected: compaction.memory!,
          records: compaction.records,
          route: cheapRouteFor(context.provider, context.key),
          signal,
          taskUsageBudget: context.taskUsageBudget,
        };
      }
    }
  }

  if (refinement) await refineTurnMemory(turn, refinement, dependencies, notify);

  checkSignal(signal);
  turn.memoryMessage = formatMemoryMessage(turn.memory);
  const records = [...planProgressRecords(turn.messages), ...workingStateRecords(turn.messages)];
  if (continuationState) records.push(continuationRecord(continuationState));
  turn.workingStateMessage = formatWorkingState(records);
  return turn;
}

async function refineTurnMemory(
  turn: SessionTurn,
  request: SessionRefinementRequest,
  dependencies: SessionTurnDependencies,
  notify: (message: string, kind: NoticeKind) => void,
): Promise<void> {
  const compact = dependencies.compact ?? compactSessionMemory;
  const run = async (): Promise<SessionMemory | undefined> => {
    await dependencies.beforeRefinement?.();
    checkSignal(request.signal);
    return compact(request);
  };
  const persistLater = dependencies.persistLater;
  if (persistLater) {
    const expected = request.expected;
    void (async () => {
      try {
        const memory = await run();
        // A cancelled or superseded refinement saves nothing.
        if (!memory || request.signal?.aborted) return;
        await persistLater({ memory }, { turnAt: expected.turnAt, memory: expected });
        if (memory.degraded) notify(DEGRADED_MEMORY_NOTICE, "degraded");
      } catch {
        if (!request.signal?.aborted) notify(BACKGROUND_SAVE_FAILED_NOTICE, "degraded");
      }
    })();
    return;
  }
  const memory = await run();
  if (!memory) return;
  await dependencies.persist({ memory, continuationState: turn.continuationState ?? null });
  turn.memory = memory;
  turn.folded!.degraded = Boolean(memory.degraded);
  if (memory.degraded) notify(DEGRADED_MEMORY_NOTICE, "degraded");
}
