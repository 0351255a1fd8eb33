// Opening and closing the script-side store mirror around one command-line script: the
// mirror is loaded from the native store and written back before any work starts, and
// every pending write is saved before a result claims success.

import { loadAgentSettingsSecrets } from "../storage/agentSettings";
import { flushPersistentKv, hydratePersistentKv, persistenceIssues } from "../storage/persistentKv";

export const NATIVE_CORE_INIT_FAILED = "原生存储初始化未完成，已停止任务；请检查存储或凭据迁移";
export const NATIVE_CORE_FLUSH_FAILED = "原生存储存在未解决问题，不能宣称保存成功";

let initialization: Promise<void> | undefined;

async function initializeOnce(): Promise<void> {
  await hydratePersistentKv();
  try {
    await flushPersistentKv();
  } catch {
    throw new Error(NATIVE_CORE_INIT_FAILED);
  }
  if (persistenceIssues().length > 0) throw new Error(NATIVE_CORE_INIT_FAILED);
  await loadAgentSettingsSecrets();
}

// One initialisation per script run; a failed one is forgotten so the next call retries.
export function initializeNativeCore(): Promise<void> {
  if (!initialization) {
    const attempt = initializeOnce();
    initialization = attempt;
    attempt.catch(() => {
      if (initialization === attempt) initialization = undefined;
    });
  }
  return initialization;
}

export async function flushNativeCore(): Promise<void> {
  try {
    await flushPersistentKv();
  } catch {
    throw new Error(NATIVE_CORE_FLUSH_FAILED);
  }
  if (persistenceIssues().length > 0) throw new Error(NATIVE_CORE_FLUSH_FAILED);
}
