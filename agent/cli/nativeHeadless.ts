// The door of the command-line entries into the bundle. Every export that reads the
// store first loads the script-side mirror through initializeNativeCore.
import { hydratePersistentKv, persistenceIssues } from "../storage/persistentKv";

export const MSG_CORE_INIT_INCOMPLETE = "原生存储初始化未完成，已停止任务；请检查存储或凭据迁移";

// One initialisation per script run (each run has a fresh interpreter); a failed one is
// forgotten so that the next call tries again.
let initializing: Promise<void> | undefined;

export function initializeNativeCore(): Promise<void> {
  if (initializing) return initializing;
  const attempt = (async () => {
    await hydratePersistentKv();
    if (persistenceIssues().length > 0) throw new Error(MSG_CORE_INIT_INCOMPLETE);
  })();
  initializing = attempt;
  attempt.catch(() => {
    if (initializing === attempt) initializing = undefined;
  });
  return attempt;
}
