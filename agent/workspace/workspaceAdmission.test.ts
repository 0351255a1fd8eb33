import assert from "node:assert/strict";
import { afterEach, beforeEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import {
  ABSOLUTE_PATH_REQUIRED,
  createWorkspaceAdmission,
  SUBTASK_INVALID,
  WORKSPACE_CONFLICT,
} from "./workspaceAdmission";

type Page = { __QUELVARIN_TEST__?: boolean; __QUELVARIN_NATIVE_WORKSPACE_LOCK__?: boolean };
const g = globalThis as { window?: Page };

// A native side whose answers the test gives one by one, recording what it received and
// how many calls were in flight at once.
class FakeNative {
  calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  inFlight = 0;
  maxInFlight = 0;
  install(): void {
    setInvokeBackend((command, args) => {
      this.calls.push({ command, args: args as Record<string, unknown> });
      this.inFlight++;
      this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
      return new Promise((resolve, reject) => {
        this.pending.push({
          resolve: (v) => {
            this.inFlight--;
            resolve(v);
          },
          reject: (e) => {
            this.inFlight--;
            reject(e);
          },
        });
      });
    });
  }
  // Lets queued work run until the next call arrives (or nothing more happens).
  async settle(): Promise<void> {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  }
  // Settles the oldest waiting call with a value or, when `refused`, a failure.
  async finish(outcome: unknown, refused: boolean): Promise<void> {
    await this.settle();
    const next = this.pending.shift();
    assert.ok(next, "a native call is waiting");
    if (refused) next.reject(outcome);
    else next.resolve(outcome);
    await this.settle();
  }
  answer(value: unknown): Promise<void> {
    return this.finish(value, false);
  }
  refuse(failure: unknown): Promise<void> {
    return this.finish(failure, true);
  }
}

let native: FakeNative;
beforeEach(() => {
  g.window = {};
  native = new FakeNative();
  native.install();
});
afterEach(() => {
  setInvokeBackend(undefined);
  delete g.window;
});

test("tasks of one context conflict before any native call", () => {
  const admission = createWorkspaceAdmission();
  const first = admission.acquire("/work", false);
  const refusals: Array<[string | undefined, boolean, string]> = [
    ["/work/", false, WORKSPACE_CONFLICT],
    ["/work/sub", true, WORKSPACE_CONFLICT],
    ["/", true, WORKSPACE_CONFLICT],
    [undefined, true, WORKSPACE_CONFLICT],
    ["work/demo", true, ABSOLUTE_PATH_REQUIRED],
    ["   ", true, ABSOLUTE_PATH_REQUIRED],
    ["C:\\Work", true, ABSOLUTE_PATH_REQUIRED],
  ];
  for (const [path, readOnly, message] of refusals) {
    assert.throws(() => admission.acquire(path, readOnly), { message }, String(path));
  }
  const beside = admission.acquire("/work-old", false);
  const otherCase = admission.acquire("/Work", false); // another folder on this file system
  assert.equal(admission.activeCount, 3);
  assert.equal(native.calls.length, 0);
  first.release();
  first.release(); // a second release is harmless
  const again = admission.acquire("/work/sub", false);
  assert.equal(admission.activeCount, 3);
  for (const lease of [beside, otherCase, again]) lease.release();
  assert.equal(admission.activeCount, 0);
});

test("read-only leases share folders; sub-tasks join their parent's family", () => {
  const admission = createWorkspaceAdmission();
  const reader = admission.acquire("/w", true);
  admission.acquire("/w", true);
  assert.throws(() => admission.acquire("/w", false), { message: WORKSPACE_CONFLICT });
  reader.release();

  const admission2 = createWorkspaceAdmission();
  const parent = admission2.acquire("/w", false);
  const child = admission2.acquire("/w/", true, parent);
  const grandchild = admission2.acquire("/w", true, child);
  for (const [path, readOnly, via] of [
    ["/w", false, parent],
    ["/w/sub", true, parent],
  ] as const) {
    assert.throws(() => admission2.acquire(path, readOnly, via), { message: SUBTASK_INVALID });
  }
  grandchild.release();
  assert.throws(() => admission2.acquire("/w", true, grandchild), { message: SUBTASK_INVALID });
  assert.throws(() => admission2.acquire("/w", true), { message: WORKSPACE_CONFLICT });
  assert.equal(admission2.activeCount, 2);
});

test("binding sends the caller's path and the family's top registry lease", async () => {
  const admission = createWorkspaceAdmission();
  const parent = admission.acquire("  /Work/Demo/  ", false);
  const bindingParent = parent.bindNative();
  await native.answer("9-9-1-0");
  await bindingParent;
  const child = admission.acquire("/Work/Demo", true, parent);
  const grandchild = admission.acquire("/Work/Demo/.", true, child);
  const bindingChild = child.bindNative();
  const bindingGrandchild = grandchild.bindNative();
  await native.answer("9-9-1-1");
  await native.answer("9-9-1-2");
  await Promise.all([bindingChild, bindingGrandchild]);
  assert.deepEqual(native.calls, [
    { command: "workspace_lock_acquire", args: { path: "/Work/Demo/", readOnly: false, parentLeaseId: null } },
    { command: "workspace_lock_acquire", args: { path: "/Work/Demo", readOnly: true, parentLeaseId: "9-9-1-0" } },
    { command: "workspace_lock_acquire", args: { path: "/Work/Demo/.", readOnly: true, parentLeaseId: "9-9-1-0" } },
  ]);
  // Bound once: a second bind asks nothing.
  await parent.bindNative();
  assert.equal(native.calls.length, 3);
  child.release();
  parent.release();
  await native.answer(null);
  await native.answer(null);
  assert.deepEqual(native.calls.slice(3), [
    { command: "workspace_lock_release", args: { leaseId: "9-9-1-1" } },
    { command: "workspace_lock_release", args: { leaseId: "9-9-1-0" } },
  ]);
  assert.equal(native.maxInFlight, 1, "native lock calls never overlap");
});

test("a failed binding rejects with the command's message and leaves the lease unbound", async () => {
  const admission = createWorkspaceAdmission();
  const lease = admission.acquire("/w", false);
  const first = lease.bindNative();
  await native.refuse(WORKSPACE_CONFLICT); // the desktop bridge rejects with a string
  await assert.rejects(first, { message: WORKSPACE_CONFLICT });
  const second = lease.bindNative();
  await native.refuse(new Error("工作区锁注册表繁忙，请稍后重试"));
  await assert.rejects(second, { message: "工作区锁注册表繁忙，请稍后重试" });
  assert.equal(admission.activeCount, 1);
  lease.release();
  await native.settle();
  assert.equal(native.calls.length, 2, "an unbound lease has nothing to release natively");
});

test("releasing during a binding returns the registry lease once it arrives", async () => {
  const admission = createWorkspaceAdmission();
  const lease = admission.acquire("/w", false);
  const binding = lease.bindNative();
  await native.settle();
  lease.release();
  await native.answer("1-1-1-0");
  await binding;
  await native.answer(null);
  assert.deepEqual(native.calls.map((c) => [c.command, c.args]), [
    ["workspace_lock_acquire", { path: "/w", readOnly: false, parentLeaseId: null }],
    ["workspace_lock_release", { leaseId: "1-1-1-0" }],
  ]);
});

test("native locks follow the page flags and the bridge", async () => {
  const admission = createWorkspaceAdmission();
  // Offline test pages and contexts without a window make no native calls.
  g.window = { __QUELVARIN_TEST__: true };
  const offline = admission.acquire("/a", false);
  await offline.bindNative();
  delete g.window;
  await offline.bindNative();
  assert.equal(native.calls.length, 0);

  // Enabled later: a sub-task whose parent was never bound cannot be bound.
  g.window = { __QUELVARIN_TEST__: true, __QUELVARIN_NATIVE_WORKSPACE_LOCK__: true };
  const child = admission.acquire("/a", true, offline);
  await assert.rejects(child.bindNative(), { message: SUBTASK_INVALID });
  const other = admission.acquire("/b", true);
  const binding = other.bindNative();
  await native.answer("2-2-2-0");
  await binding;
  assert.equal(native.calls.length, 1);

  setInvokeBackend(undefined); // no bridge at all
  const third = admission.acquire("/c", true);
  await third.bindNative();
  other.release(); // bound, but nothing to call: not queued
  assert.equal(native.calls.length, 1);
});
