// The conversation record of a headless run: a new one per run, or a stored one reused
// when it belongs to the same workspace, and the turn preparation that turns its messages
// into the engine's history.
import type { ChatMessage } from "../loop/types";
import { randomUuid } from "../tools/uuid";
import { deepCopy } from "./records";

export type HeadlessSession = Record<string, unknown> & {
  id: string;
  workspacePath?: string;
  messages: unknown[];
};

export interface HeadlessSessionRequest {
  prompt: string;
  workspace: string;
  model?: string;
}

const ARCHIVED = "已归档会话不能恢复执行";
const OTHER_WORKSPACE = "headless 会话与本次工作区不匹配，不能复用其历史和记忆";

// Trimmed, forward slashes, no trailing slash; Windows-style roots compare without case.
export function sessionWorkspaceKey(path: string): string {
  let key = path.trim().replace(/\\/g, "/");
  const bare = key.replace(/\/+$/, "");
  key = bare === "" && key !== "" ? "/" : bare;
  if (/^[A-Za-z]:/.test(key) || key.startsWith("//")) key = key.toLowerCase();
  return key;
}


export function createHeadlessSession(request: HeadlessSessionRequest, previous?: unknown): HeadlessSession {
  if (previous !== undefined && previous !== null) {
    const old = previous as Record<string, unknown>;
    if (old.archivedAt !== undefined && old.archivedAt !== null && old.archivedAt !== "") throw new Error(ARCHIVED);
    const path = old.workspacePath;
    if (typeof path !== "string" || path.trim() === "" || sessionWorkspaceKey(path) !== sessionWorkspaceKey(request.workspace)) {
      throw new Error(OTHER_WORKSPACE);
    }
    const copy = deepCopy(old) as HeadlessSession;
    if (!Array.isArray(copy.messages)) copy.messages = [];
    return copy;
  }
  return {
    id: "headless-" + randomUuid(),
    title: request.prompt,
    model: request.model ?? "",
    workspacePath: request.workspace,
    time: "",
    status: "done",
    badge: ["done", "待执行"],
    meta: "",
    chips: [],
    messages: [],
    files: [],
    turnCount: 0,
  };
}

// What the engine needs of a session before a turn.
export interface SessionTurn {
  messages: unknown[];
  turnCount: number;
  memory?: unknown;
  history: ChatMessage[];
  continuationState?: unknown;
  memoryMessage?: unknown;
  workingStateMessage?: ChatMessage;
}

export interface SessionTurnContext {
  session: HeadlessSession;
  providerId: string;
  model: string;
  apiKey?: string;
  signal?: AbortSignal;
  maxContextTokens?: number;
  taskUsageBudget?: unknown;
}

export interface SessionTurnDependencies {
  persist: (patch: Record<string, unknown>) => Promise<void>;
  compact?: unknown;
  notify: (message: string, kind: string) => void;
}

export type PrepareSessionTurn = (
  input: { text: string },
  context: SessionTurnContext,
  dependencies: SessionTurnDependencies,
) => Promise<SessionTurn>;

// The session's user prompts and answers as chat history, oldest first.
export function sessionHistory(messages: unknown[]): ChatMessage[] {
  const history: ChatMessage[] = [];
  for (const entry of messages) {
    const m = entry as { t?: unknown; text?: unknown } | null;
    if (!m || typeof m.text !== "string" || m.text === "") continue;
    if (m.t === "user") history.push({ role: "user", content: m.text });
    else if (m.t === "text") history.push({ role: "assistant", content: m.text });
  }
  return history;
}

// The plain preparation: the stored messages become the history and nothing is folded.
// The session layer's own preparation (memory, compaction) replaces it through
// setSessionTurnPreparer.
export const prepareHeadlessTurn: PrepareSessionTurn = async (_input, context) => {
  const messages = Array.isArray(context.session.messages) ? context.session.messages.slice() : [];
  const turnCount = typeof context.session.turnCount === "number" ? context.session.turnCount : 0;
  return {
    messages,
    turnCount: turnCount + 1,
    history: sessionHistory(messages),
    continuationState: context.session.continuationState,
  };
};

let preparer: PrepareSessionTurn = prepareHeadlessTurn;

export function setSessionTurnPreparer(next: PrepareSessionTurn | undefined): void {
  preparer = next ?? prepareHeadlessTurn;
}

export function sessionTurnPreparer(): PrepareSessionTurn {
  return preparer;
}
