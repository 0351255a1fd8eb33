// Connects the headless run to the session layer: turn preparation with memory folding
// and compaction (the agent loop's), and the command line's stored sessions, slash
// commands and session compaction. Both sides keep their own record names; these
// adapters translate between them in one place.
import { prepareSessionTurn, type TurnSession } from "../loop/sessionTurn";
import { expandSlashCommand } from "./commands";
import { setSessionTurnPreparer, type HeadlessSession, type PrepareSessionTurn, type SessionTurn } from "./headlessSession";
import { setNativeSessionServices } from "./nativeHeadless";
import {
  compactNativeSession,
  planSessionCompaction,
  readNativeSession,
  type SessionMessage,
  type StoredSession,
} from "./nativeSessions";

export const prepareHeadlessSessionTurn: PrepareSessionTurn = async (input, context, dependencies) => {
  const turn = await prepareSessionTurn(
    input,
    {
      session: context.session as unknown as TurnSession,
      signal: context.signal,
      provider: context.providerId,
      model: context.model,
      key: context.apiKey,
      contextLimit: context.maxContextTokens,
      taskUsageBudget: context.taskUsageBudget as Parameters<typeof prepareSessionTurn>[1]["taskUsageBudget"],
    },
    {
      persist: (patch) => dependencies.persist(patch as Record<string, unknown>),
      notify: (message, kind) => dependencies.notify(message, kind),
    },
  );
  return turn as unknown as SessionTurn;
};

function sessionMessages(session: HeadlessSession): SessionMessage[] {
  return Array.isArray(session.messages) ? (session.messages as SessionMessage[]) : [];
}

export function installSessionWiring(): void {
  setSessionTurnPreparer(prepareHeadlessSessionTurn);
  setNativeSessionServices({
    readSession: async (id) => (await readNativeSession(id)) as unknown as HeadlessSession,
    expandSlashCommand: async (prompt) => {
      const expansion = expandSlashCommand(prompt);
      if (expansion.error !== undefined) throw new Error(expansion.error);
      if (expansion.command && expansion.command.kind === "action") {
        return { action: expansion.command.name, args: expansion.args };
      }
      return { prompt: expansion.expanded, args: expansion.args };
    },
    planCompaction: (session) => {
      const plan = planSessionCompaction(sessionMessages(session));
      return { worthwhile: plan.worth, keep: plan.keep.length };
    },
    compactSession: async (session, options) => {
      const outcome = await compactNativeSession(session as unknown as StoredSession, options);
      return { session: outcome.session as unknown as HeadlessSession, dropped: outcome.droppedCount };
    },
  });
}
