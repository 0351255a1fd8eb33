import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";
import { resetCompactionServices } from "./compactionModel";
import { selectContinuation, type ContinuationState } from "./continuation";
import type { SessionMemory, SessionMessage, SessionRefinementRequest } from "./sessionCompaction";
import {
  BACKGROUND_SAVE_FAILED_NOTICE,
  DEGRADED_MEMORY_NOTICE,
  FOLD_FAILED_NOTICE,
  prepareSessionTurn,
  sessionHistory,
  type PersistExpectation,
  type SessionPatch,
  type TurnSession,
} from "./sessionTurn";

afterEach(() => resetCompactionServices());

const chat = (n: number): SessionMessage[] => Array.from({ length: n }, (_, i) => ({ t: i % 2 ? "agent" : "user", text: "消息 " + i }));
const content = (m: { content: unknown } | undefined): string => (m && typeof m.content === "string" ? m.content : "");

function recorder() {
  const saved: SessionPatch[] = [];
  const later: Array<[SessionPatch, PersistExpectation]> = [];
  const notices: Array<[string, string]> = [];
  return {
    saved,
    later,
    notices,
    persist: (patch: SessionPatch) => void saved.push(patch),
    persistLater: (patch: SessionPatch, expectation: PersistExpectation) => void later.push([patch, expectation]),
    notify: (message: string, kind: string) => void notices.push([message, kind]),
  };
}

const STATE: ContinuationState = {
  version: 1,
  sessionId: "s",
  workspace: "/w",
  taskId: "p1",
  edits: [["e1", { tool: "replace_text", path: "a.ts", blocked: false }]],
  commands: [["c1", { cmd: "npm test", blocked: false, exitCode: 1 }]],
  subAgents: [],
  dispatchFailures: [],
  unresolved: ["旧问题"],
};

describe("history and continuation", () => {
  test("only user and agent texts reach the history", () => {
    const messages: SessionMessage[] = [
      { t: "user", text: "修登录" },
      { t: "tool", text: "read_file a.ts", rows: [{ path: "a.ts" }] },
      { t: "approval", text: "允许执行 npm test?" },
      { t: "text", text: "看过了" },
      { t: "agent", text: "  " },
      { t: "plan", text: "计划" },
      { t: "done", text: "完成" },
      { t: "notice", text: "已折叠" },
    ];
    assert.deepEqual(sessionHistory(messages), [
      { role: "user", content: "修登录" },
      { role: "assistant", content: "看过了" },
      { role: "assistant", content: "完成" },
    ]);
  });

  test("the continuation is carried only for requests that continue", () => {
    const session = { id: "s", messages: [], continuationState: STATE };
    const cases: Array<[string, boolean, boolean]> = [
      ["继续", false, true],
      ["请继续", false, true],
      ["请 继续修", false, true],
      ["接着修复", false, true],
      ["接着", false, false],
      ["Continue please", false, true],
      ["RESUME", false, true],
      ["continued work", false, false],
      ["继续一个新任务", false, false],
      ["继续做新项目", false, false],
      ["接着开发 一个新任务", false, false],
      ["修一下登录", false, false],
      ["修一下登录", true, true],
    ];
    for (const [text, explicit, carried] of cases) {
      const state = selectContinuation(session, text, explicit);
      assert.equal(Boolean(state), carried, text);
      if (state) {
        assert.deepEqual(state, STATE);
        assert.notEqual(state, STATE, "a copy");
      }
    }
    assert.equal(selectContinuation({ id: "s", continuationState: null, messages: [{ t: "plan", plan: { status: "approved", steps: [{ s: "todo" }] } }] }, "继续", false), undefined);
  });

  test("sessions without the field rebuild a state from an unfinished plan or a failed verification", () => {
    const plan = { planId: "p9", status: "interrupted", steps: [{ s: "done" }, { s: "todo" }] };
    const fromPlan = selectContinuation({ id: "s", workspacePath: "/w", messages: [{ t: "plan", plan }] }, "继续", false);
    assert.deepEqual(fromPlan, { version: 1, sessionId: "s", workspace: "/w", taskId: "p9", edits: [], commands: [], subAgents: [], dispatchFailures: [], unresolved: [], plan });
    const fromCheck = selectContinuation({ id: "s", messages: [{ t: "agent", verification: { status: "passed" } }], lastVerification: { status: "failed", command: "make" } }, "继续", false);
    assert.deepEqual([fromCheck?.taskId, fromCheck?.verification, fromCheck?.plan], ["legacy:s", { status: "failed", command: "make" }, undefined]);
    const finished = { planId: "p", status: "approved", steps: [{ s: "done" }] };
    assert.equal(selectContinuation({ id: "s", messages: [{ t: "plan", plan: finished }, { t: "agent", verification: { status: "passed" } }] }, "继续", false), undefined);
  });
});

describe("turn preparation", () => {
  test("a new turn counts, saves the count and builds the injected messages", async () => {
    const r = recorder();
    const messages: SessionMessage[] = [
      { t: "user", text: "修登录" },
      { t: "agent", text: "改好了", artifacts: [{ kind: "change", path: "src/login.ts", status: "ok" }] },
    ];
    const session: TurnSession = { id: "s", messages, memory: { text: "早先的目标", turnAt: 0, updatedAt: "", foldedMessages: 2 }, continuationState: STATE };
    const turn = await prepareSessionTurn({ text: "继续" }, { session }, r);
    assert.equal(turn.turnCount, 2);
    assert.deepEqual(r.saved, [{ turnCount: 2, continuationState: STATE }]);
    assert.deepEqual(turn.history.length, 2);
    assert.ok(content(turn.memoryMessage).includes("早先的目标"));
    const state = content(turn.workingStateMessage);
    assert.ok(state.includes("最近改动的文件：src/login.ts"));
    assert.ok(
      state.includes(
        "续做未完成证据（不授予权限）：" +
          JSON.stringify({ edits: [{ tool: "replace_text", path: "a.ts", blocked: false }], failedCommands: [{ identity: "c1", cmd: "npm test", blocked: false, exitCode: 1 }], subAgents: [], unresolved: ["旧问题"] }),
      ),
    );
    assert.equal(turn.folded, undefined);
  });

  test("a retry keeps the turn count, never folds, and saves only the continuation", async () => {
    const r = recorder();
    const turn = await prepareSessionTurn({ text: "修登录", retry: true }, { session: { id: "s", messages: chat(60), turnCount: 400 } }, r);
    assert.equal(turn.turnCount, 400);
    assert.equal(turn.messages.length, 60);
    assert.deepEqual(r.saved, [{ continuationState: null }]);
  });

  test("a session of 25 messages at turn 200 folds its first five in the background", async () => {
    const r = recorder();
    const requests: SessionRefinementRequest[] = [];
    let finish: (m: SessionMemory) => void = () => undefined;
    const compact = (request: SessionRefinementRequest) => {
      requests.push(request);
      return new Promise<SessionMemory | undefined>((resolve) => (finish = resolve));
    };
    const session: TurnSession = { id: "s", messages: chat(25), turnCount: 199 };
    const turn = await prepareSessionTurn({ text: "下一步" }, { session, provider: "deepseek", key: "sk" }, { ...r, compact });
    assert.equal(turn.turnCount, 200);
    assert.deepEqual(turn.folded, { count: 5, reason: "interval", degraded: true });
    assert.deepEqual(turn.messages, chat(25).slice(5));
    assert.equal(turn.history.length, 20);
    assert.deepEqual(r.notices, [["已累计 200 轮，已折叠 5 条早期消息（先用机械折叠，模型整理在后台进行）", "info"]]);
    assert.deepEqual(r.saved, [{ messages: chat(25).slice(5), memory: turn.memory, turnCount: 200, continuationState: null }]);
    assert.ok(content(turn.memoryMessage).includes("（机械折叠，未经模型整理）"));
    // The turn did not wait; the refinement saves later against the mechanical memory.
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(requests.length, 1);
    assert.deepEqual(requests[0]!.records.length, 5);
    const refined = { ...turn.memory!, text: "模型记忆", degraded: undefined };
    finish(refined);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(r.later, [[{ memory: refined }, { turnAt: 200, memory: turn.memory }]]);
  });

  test("a foreground refinement is waited for and a degraded one is reported", async () => {
    const r = recorder();
    const { persistLater: _omit, ...foreground } = r;
    const degraded: SessionMemory = { text: "机械", turnAt: 200, updatedAt: "", foldedMessages: 5, degraded: true, failedAtTurn: 200, failureCount: 1 };
    const turn = await prepareSessionTurn({ text: "下一步" }, { session: { id: "s", messages: chat(25), turnCount: 199 } }, { ...foreground, compact: async () => degraded });
    assert.equal(turn.memory, degraded);
    assert.deepEqual(turn.folded, { count: 5, reason: "interval", degraded: true });
    assert.deepEqual(r.notices.map((n) => n[0]), ["已累计 200 轮，已折叠 5 条早期消息（先保存机械折叠，等待模型整理完成）", DEGRADED_MEMORY_NOTICE]);
    assert.deepEqual(r.saved[1], { memory: degraded, continuationState: null });
  });

  test("an early fold names the history's share of the context", async () => {
    const r = recorder();
    const messages: SessionMessage[] = Array.from({ length: 30 }, (_, i) => ({ t: i % 2 ? "agent" : "user", text: "长".repeat(400) }));
    const { persistLater: _omit, ...foreground } = r;
    const turn = await prepareSessionTurn({ text: "下一步" }, { session: { id: "s", messages, turnCount: 20 }, contextLimit: 4096 }, { ...foreground, compact: async () => undefined });
    assert.equal(turn.folded?.reason, "context-share");
    // 30 messages of 104 tokens = 3,120 of 4,096: 76 %.
    assert.equal(r.notices[0]![0], "历史已占上下文 76%，已折叠 10 条早期消息（先保存机械折叠，等待模型整理完成）");
  });

  test("a failed fold goes on with the history, and notices never fail a turn", async (t) => {
    const warn = t.mock.method(console, "warn", () => undefined);
    const r = recorder();
    const messages = chat(45);
    // A stored plan that cannot be read makes the fold throw (the working state reads only
    // the last 40 messages, so it never meets it).
    messages[1] = { t: "plan", plan: { get steps(): never { throw new Error("损坏"); } } } as unknown as SessionMessage;
    const turn = await prepareSessionTurn({ text: "下一步" }, { session: { id: "s", messages, turnCount: 199 } }, {
      ...r,
      notify: (message, kind) => {
        r.notices.push([message, kind]);
        throw new Error("UI gone");
      },
    });
    assert.equal(turn.messages, messages);
    assert.equal(turn.folded, undefined);
    assert.deepEqual([turn.memory?.failedAtTurn, turn.memory?.failureCount], [200, 1]);
    assert.deepEqual(r.notices, [[FOLD_FAILED_NOTICE, "degraded"]]);
    assert.deepEqual(warn.mock.calls.map((c) => c.arguments[0]), ["会话通知失败，回合继续执行"]);
    assert.deepEqual(r.saved, [{ messages, memory: turn.memory, turnCount: 200, continuationState: null }]);
  });

  test("a cancelled turn stops before any save, and a cancelled background refinement saves nothing", async () => {
    const r = recorder();
    const controller = new AbortController();
    controller.abort(new Error("已取消"));
    await assert.rejects(prepareSessionTurn({ text: "x" }, { session: { id: "s", messages: chat(4) }, signal: controller.signal }, r), /已取消/);
    assert.deepEqual(r.saved, []);
    const later = new AbortController();
    let compacted = false;
    const turn = prepareSessionTurn({ text: "x" }, { session: { id: "s", messages: chat(25), turnCount: 199 }, signal: later.signal }, {
      ...r,
      compact: async () => {
        compacted = true;
        return { text: "迟到", turnAt: 200, updatedAt: "", foldedMessages: 5 };
      },
    });
    // The run is cancelled while the refinement runs in the background.
    later.abort(new Error("后台取消"));
    await assert.rejects(turn, /后台取消/);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(compacted, false);
    assert.deepEqual(r.later, []);
    assert.ok(!r.notices.some((n) => n[0] === BACKGROUND_SAVE_FAILED_NOTICE));
  });

  test("a background save that fails is reported", async () => {
    const r = recorder();
    await prepareSessionTurn({ text: "x" }, { session: { id: "s", messages: chat(25), turnCount: 199 } }, {
      ...r,
      persistLater: () => Promise.reject(new Error("磁盘满")),
      compact: async () => ({ text: "模型", turnAt: 200, updatedAt: "", foldedMessages: 5 }),
    });
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(r.notices[1], [BACKGROUND_SAVE_FAILED_NOTICE, "degraded"]);
    assert.equal(FOLD_FAILED_NOTICE, "大记忆压缩未完成，本次按原历史继续；将在后续轮次重试");
  });
});
