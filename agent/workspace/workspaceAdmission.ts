// Workspace admission within one script context (a window or one headless run): tasks of
// the context are checked against each other at once, without touching the disk, and each
// admitted lease is then bound to a lease of the registry that all processes share
// (`workspace_lock_acquire` / `workspace_lock_release`). Runs on the context's single
// thread; native lock calls form one queue, each starting after the previous one settled.
import { normalizeWorkspacePath, workspacesOverlap } from "../loop/workspacePath";
import { hasInvokeBackend, invokeNative } from "../native/invoke";

export const ABSOLUTE_PATH_REQUIRED = "工作区准入需要绝对路径";
export const SUBTASK_INVALID = "子任务工作区准入无效：父任务已结束、范围不匹配或请求写权限";
export const WORKSPACE_CONFLICT =
  "工作区已有冲突任务：相同或父子目录不能同时写入；请等待任务结束或使用隔离工作区";

export interface WorkspaceLease {
  // Ends the lease; never throws. A bound lease is released in the registry in the
  // background.
  readonly release: () => void;
  // Binds the lease to a registry lease (once); settles at once when there is nothing to
  // do, rejects with the command's message (for example another process's conflict).
  readonly bindNative: () => Promise<void>;
}

export interface WorkspaceAdmission {
  acquire(path: string | undefined, readOnly: boolean, parent?: WorkspaceLease): WorkspaceLease;
  readonly activeCount: number;
}

interface ActiveLease {
  path: string; // the path key
  requestPath: string; // the caller's path, trimmed: what the registry is asked for
  readOnly: boolean;
  root: WorkspaceLease; // the top lease of the family (itself without a parent)
  nativeId?: string;
  binding?: Promise<void>;
}

interface PageFlags {
  __QUELVARIN_TEST__?: unknown;
  __QUELVARIN_NATIVE_WORKSPACE_LOCK__?: unknown;
}

// Native locks are used in a page or a headless run (both have a window object) that has
// the invoke bridge, unless an offline test switched them off.
function nativeLockEnabled(): boolean {
  const page = (globalThis as { window?: PageFlags }).window;
  if (page === undefined || page === null) return false;
  if (page.__QUELVARIN_TEST__ && !page.__QUELVARIN_NATIVE_WORKSPACE_LOCK__) return false;
  return hasInvokeBackend();
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

// Paths of this file system are absolute exactly when they begin with "/".
function looksAbsolute(trimmed: string): boolean {
  return trimmed.startsWith("/");
}

export function createWorkspaceAdmission(): WorkspaceAdmission {
  const active = new Map<WorkspaceLease, ActiveLease>();
  let queueTail: Promise<unknown> = Promise.resolve();

  function enqueue<T>(call: () => Promise<T>): Promise<T> {
    const run = queueTail.then(call, call);
    queueTail = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  function releaseNative(leaseId: string): void {
    // Nobody waits for this; a failure leaves the lease to owner-death pruning.
    enqueue(() => invokeNative("workspace_lock_release", { leaseId })).catch(() => undefined);
  }

  async function bind(lease: WorkspaceLease, entry: ActiveLease): Promise<void> {
    let parentLeaseId: string | null = null;
    if (entry.root !== lease) {
      // A family shares one folder; its registry parent is the family's top lease.
      const rootEntry = active.get(entry.root);
      if (!rootEntry || rootEntry.nativeId === undefined) throw new Error(SUBTASK_INVALID);
      parentLeaseId = rootEntry.nativeId;
    }
    let id: string;
    try {
      id = await enqueue(() =>
        invokeNative<string>("workspace_lock_acquire", {
          path: entry.requestPath,
          readOnly: entry.readOnly,
          parentLeaseId,
        }),
      );
    } catch (error) {
      throw new Error(messageOf(error));
    }
    if (active.get(lease) !== entry) {
      releaseNative(id); // released while we waited
      return;
    }
    entry.nativeId = id;
  }

  function acquire(path: string | undefined, readOnly: boolean, parent?: WorkspaceLease): WorkspaceLease {
    const text = typeof path === "string" ? path : "";
    const normalized = normalizeWorkspacePath(text);
    // A text of spaces only is refused here, while the registry would key it as "".
    if (text.length > 0 && !looksAbsolute(text.trim())) throw new Error(ABSOLUTE_PATH_REQUIRED);
    let root: WorkspaceLease | undefined;
    if (parent !== undefined) {
      const parentEntry = active.get(parent);
      if (!parentEntry || !readOnly || parentEntry.path !== normalized) throw new Error(SUBTASK_INVALID);
      root = parentEntry.root;
    }
    for (const [other, entry] of active) {
      if (root !== undefined && (other === root || entry.root === root)) continue;
      if (workspacesOverlap(entry.path, normalized) && !(entry.readOnly && readOnly)) {
        throw new Error(WORKSPACE_CONFLICT);
      }
    }
    const lease: WorkspaceLease = Object.freeze({
      release: () => {
        try {
          const entry = active.get(lease);
          if (!entry) return;
          active.delete(lease);
          if (entry.nativeId !== undefined && nativeLockEnabled()) releaseNative(entry.nativeId);
        } catch {
          // release never throws: the caller calls it in its final step.
        }
      },
      bindNative: (): Promise<void> => {
        const entry = active.get(lease);
        if (!entry || entry.nativeId !== undefined || !nativeLockEnabled()) return Promise.resolve();
        // Two callers awaiting one binding share it: a lease is bound at most once.
        if (!entry.binding) {
          entry.binding = bind(lease, entry).finally(() => {
            entry.binding = undefined;
          });
        }
        return entry.binding;
      },
    });
    active.set(lease, { path: normalized, requestPath: text.trim(), readOnly, root: root ?? lease });
    return lease;
  }

  return {
    acquire,
    get activeCount() {
      return active.size;
    },
  };
}

// The one admission object of the bundle.
export const workspaceAdmission: WorkspaceAdmission = createWorkspaceAdmission();
