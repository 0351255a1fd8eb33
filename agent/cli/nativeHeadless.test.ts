import assert from "node:assert/strict";
import { before, beforeEach, describe, test } from "node:test";
import { resetLoopServices, setLoopServices } from "../loop/services";
import { markStopUnconfirmed } from "../loop/taskOutcome";
import { setInvokeBackend } from "../native/invoke";
import { hydratePersistentKv, readPersistentItem } from "../storage/persistentKv";
import { FakeNative, useFakeHost } from "../storage/testing/fakeNative";
import type { HeadlessEvent } from "./headless";
import type { HeadlessSession } from "./headlessSession";
import { persistNativeSession, runNativeHeadless, SESSIONS_KEY } from "./nativeHeadless";

const native = new FakeNative();
let storeValue: (key: string, value: string | undefined) => Promise<void>;
// Runs before each compare-exchange of the session list: another writer's change.
let interloper: (() => void) | undefined;

before(async () => {
  storeValue = await useFakeHost(native, { hydrate: hydratePersistentKv, read: readPersistentItem });
  setInvokeBackend(async (command, args) => {
    if (command === "persistent_kv_compare_exchange" && interloper) interloper();
    if (command === "read_project_instructions") return [];
    return native.backend(command, args);
  });
});

beforeEach(async () => {
  interloper = undefined;
  await storeValue(SESSIONS_KEY, undefined);
  await storeValue("quelvarin.prefs.v1", undefined);
});

function request(members: Record<string, unknown> = {}): string {
  return JSON.stringify({ prompt: "hi", workspace: "/tmp/ws", outputFormat: "json", allowWrite: false, ...members });
}

async function run(text: string, options: Parameters<typeof runNativeHeadless>[1] = {}) {
  const events: HeadlessEvent[] = [];
  const result = await runNativeHeadless(text, { onEvent: (e) => events.push(e), ...options });
  return { result, events };
}

describe("runNativeHeadless before the turn", () => {
  test("a missing provider or model is exit code 3 with only the result event", async () => {
    const stored: (string | undefined)[] = [undefined, JSON.stringify({ providerId: "openai" }), JSON.stringify({ model: " m " })];
    for (const prefs of stored) {
      await storeValue("quelvarin.prefs.v1", prefs);
      const { result, events } = await run(request());
      assert.deepEqual(result, {
        success: false,
        exitCode: 3,
        text: "未配置供应商或模型，请先在模型中心完成配置",
        payload: { success: false, exitCode: 3, error: "未配置供应商或模型，请先在模型中心完成配置" },
      });
      assert.equal(events.length, 1);
      assert.deepEqual(Object.keys(events[0]), ["type", "at", "success", "text", "exitCode"]);
      assert.match(events[0].at as string, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    }
  });

  test("a blank provider option falls back to the stored one", async () => {
    await storeValue("quelvarin.prefs.v1", JSON.stringify({ model: "m" }));
    assert.equal((await run(request(), { providerId: "   " })).result.exitCode, 3);
  });

  test("bad requests and bad preferences end with their codes", async () => {
    assert.equal((await run("nope")).result.text, "headless 请求不是合法 JSON");
    assert.equal((await run("nope")).result.exitCode, 2);
    await storeValue("quelvarin.prefs.v1", "[1]");
    const bad = await run(request());
    assert.equal(bad.result.exitCode, 6);
    assert.equal(bad.result.text, "模型偏好格式无效");
  });

  test("an aborted signal is exit code 5", async () => {
    const controller = new AbortController();
    controller.abort(new Error("用户中断任务"));
    const { result } = await run(request(), { signal: controller.signal });
    assert.equal(result.exitCode, 5);
    assert.equal(result.text, "用户中断任务");
  });

  test("a stored session cannot be continued without the session layer", async () => {
    const { result } = await run(request(), { sessionId: "s1" });
    assert.equal(result.exitCode, 2);
    assert.equal(result.text, "无法恢复会话");
  });

  test("without a callback the result still comes back", async () => {
    const result = await runNativeHeadless(request());
    assert.equal(result.exitCode, 3);
  });
});

function session(id: string, extra: Record<string, unknown> = {}): HeadlessSession {
  return { id, workspacePath: "/tmp/ws", messages: [], ...extra };
}

async function storedList(): Promise<Record<string, unknown>> {
  return JSON.parse((await readPersistentItem(SESSIONS_KEY)) ?? "null");
}

describe("persistNativeSession", () => {
  test("saves new sessions at the end and replaces a known one in place", async () => {
    await storeValue(SESSIONS_KEY, JSON.stringify({ work: [{ id: "a", createdAt: "2026-01-01T00:00:00.000Z" }], plan: [1] }));
    await persistNativeSession(session("b"));
    await persistNativeSession(session("a", { title: "new" }));
    const list = await storedList();
    assert.deepEqual(list.plan, [1]);
    const work = list.work as Record<string, unknown>[];
    assert.deepEqual(work.map((s) => s.id), ["a", "b"]);
    assert.equal(work[0].title, "new");
    assert.equal(work[0].createdAt, "2026-01-01T00:00:00.000Z");
    assert.equal(typeof work[1].updatedAt, "string");
  });

  test("a damaged list is never overwritten", async () => {
    const cases: [string, string][] = [
      ['"text"', "会话存储格式无效，拒绝覆盖已有数据"],
      ['{"work":"x"}', "工作会话列表格式无效，拒绝覆盖已有数据"],
    ];
    for (const [stored, message] of cases) {
      await storeValue(SESSIONS_KEY, stored);
      await assert.rejects(persistNativeSession(session("a")), { message });
      assert.equal(await readPersistentItem(SESSIONS_KEY), stored);
    }
  });

  test("a concurrent writer's session is merged, and one that keeps winning ends in the conflict", async () => {
    let rounds = 0;
    interloper = () => {
      rounds += 1;
      if (rounds === 1) native.kv.set(SESSIONS_KEY, JSON.stringify({ work: [{ id: "other" }] }));
    };
    await persistNativeSession(session("mine"));
    assert.deepEqual(((await storedList()).work as { id: string }[]).map((s) => s.id), ["other", "mine"]);

    let n = 0;
    interloper = () => {
      n += 1;
      native.kv.set(SESSIONS_KEY, JSON.stringify({ work: [{ id: "w" + n }] }));
    };
    await assert.rejects(persistNativeSession(session("late")), { message: "会话保存发生并发冲突，重试后仍未保存" });
    assert.equal(n, 4);
    interloper = undefined;
  });
});

test("an unconfirmed stop of the turn says whether its result event was delivered", async () => {
  await storeValue("quelvarin.prefs.v1", JSON.stringify({ providerId: "openai", model: "gpt-test" }));
  const fact = {
    kind: "git_stop_unconfirmed",
    operation: "git diff",
    cleanup_timeout_ms: 200,
    process_exited: false,
    stdout_eof: false,
    stderr_eof: true,
    close_received: false,
    stream_error: false,
    kill_error: "",
  } as const;
  setLoopServices({
    streamChatDetailed: async () => {
      throw markStopUnconfirmed(new Error("git 进程未确认停止"), fact);
    },
  });
  try {
    const quiet = await runNativeHeadless(request());
    assert.equal(quiet.exitCode, 6, quiet.text);
    assert.equal(quiet.text, "git 进程未确认停止");
    assert.equal(quiet.payload.failureKind, "stop_unconfirmed");
    assert.equal(quiet.payload.stopResultEventDelivered, false);
    const { result, events } = await run(request());
    assert.equal(result.payload.stopResultEventDelivered, true);
    const last = events[events.length - 1];
    assert.equal(last.type, "result");
    assert.equal((last.payload as Record<string, unknown>).failureKind, "stop_unconfirmed");
  } finally {
    resetLoopServices();
  }
});
