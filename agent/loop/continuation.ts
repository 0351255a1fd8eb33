// The continuation state a turn carries: the evidence an earlier run left unfinished,
// chosen when a turn starts. It only describes; it grants no permission and replays no
// tool.
import type { SessionMessage, SessionPlan, SessionVerification } from "./sessionCompaction";

export interface ContinuationState {
  version: 1;
  sessionId: string;
  workspace: string;
  taskId: string;
  edits: [string, { tool?: string; path?: string; blocked?: boolean }][];
  commands: [string, { cmd?: string; blocked?: boolean; exitCode?: number | null }][];
  subAgents: string[];
  verification?: SessionVerification & Record<string, unknown>;
  plan?: SessionPlan & Record<string, unknown>;
  dispatchFailures: [string, string][];
  unresolved: string[];
}

// The fields of a session that the choice reads.
export interface ContinuationSession {
  id: string;
  messages?: SessionMessage[];
  continuationState?: ContinuationState | null;
  lastVerification?: SessionVerification | null;
  workspacePath?: string;
}

const CONTINUE_REQUEST = /^(?:继续|接着(?:做|开发|修复|执行)|(?:continue|resume)(?![A-Za-z]))/i;
const NEW_TASK_REQUEST = /^(?:继续|接着)(?:做|开发|执行)?\s*(?:一个)?新(?:任务|项目)/;

function asksToContinue(text: string): boolean {
  const request = String(text ?? "").trim().replace(/^请\s*/, "");
  return CONTINUE_REQUEST.test(request) && !NEW_TASK_REQUEST.test(request);
}

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export function selectContinuation(session: ContinuationSession, requestText: string, explicit: boolean): ContinuationState | undefined {
  if (!explicit && !asksToContinue(requestText)) return undefined;
  // A stored field, even an empty one, decides alone: an empty value means the last turn
  // finished clean.
  if (session.continuationState !== undefined) {
    const stored = session.continuationState;
    return stored && typeof stored === "object" ? copy(stored) : undefined;
  }
  const messages = Array.isArray(session.messages) ? session.messages : [];
  let plan: SessionPlan | undefined;
  let lastVerification: SessionVerification | undefined;
  for (let i = messages.length - 1; i >= 0; i--) {
    const message = messages[i];
    if (!message || typeof message !== "object") continue;
    if (!plan && message.plan && typeof message.plan === "object") plan = message.plan;
    if (!lastVerification && message.verification && typeof message.verification === "object") lastVerification = message.verification;
  }
  const unfinishedPlan =
    plan &&
    (plan.status === "approved" || plan.status === "interrupted") &&
    Array.isArray(plan.steps) &&
    plan.steps.some((step) => !step || step.s !== "done")
      ? plan
      : undefined;
  const verification = session.lastVerification && typeof session.lastVerification === "object" ? session.lastVerification : lastVerification;
  const failedVerification = verification && verification.status !== "passed" ? verification : undefined;
  if (!unfinishedPlan && !failedVerification) return undefined;
  const state: ContinuationState = {
    version: 1,
    sessionId: session.id,
    workspace: String(session.workspacePath ?? ""),
    taskId: unfinishedPlan && unfinishedPlan.planId ? unfinishedPlan.planId : "legacy:" + session.id,
    edits: [],
    commands: [],
    subAgents: [],
    dispatchFailures: [],
    unresolved: [],
  };
  if (unfinishedPlan) state.plan = copy(unfinishedPlan) as ContinuationState["plan"];
  if (failedVerification) state.verification = copy(failedVerification) as ContinuationState["verification"];
  return state;
}
