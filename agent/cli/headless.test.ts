import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { markExecutionFailure } from "../loop/executionFailure";
import { markStopUnconfirmed } from "../loop/taskOutcome";
import type { AgentRunOptions, AgentRunResult } from "../loop/types";
import { setInvokeBackend } from "../native/invoke";
import { hydratePersistentKv, readPersistentItem } from "../storage/persistentKv";
import { FakeNative, useFakeHost } from "../storage/testing/fakeNative";
import {
  defaultCheckpointTargets,
  executeHeadless,
  parseHeadlessRequest,
  toolsForHeadless,
  type HeadlessEvent,
  type HeadlessRequest,
} from "./headless";
import { createHeadlessSession } from "./headlessSession";
import { accountTurnUsage } from "./turnAccounting";

const native = new FakeNative();
const gitFiles: { files?: unknown; fail?: string } = {};
const checkpoints: Record<string, unknown>[] = [];

before(async () => {
  await useFakeHost(native, { hydrate: hydratePersistentKv, read: readPersistentItem });
  setInvokeBackend(async (command, args) => {
    if (command === "git_list_files") {
      if (gitFiles.fail) throw new Error(gitFiles.fail);
      return { files: gitFiles.files };
    }
    if (command === "create_checkpoint") {
      checkpoints.push(args as Record<string, unknown>);
      return { runId: (args as { runId: string }).runId };
    }
    return native.backend(command, args);
  });
});

function engineResult(partial: Partial<AgentRunResult> = {}): AgentRunResult {
  return {
    text: "完成",
    providerId: "openai",
    model: "gpt-test",
    switched: false,
    contextTokens: 0,
    toolCalls: 1,
    successfulToolCalls: 1,
    rejectedCalls: 0,
    mutated: false,
    thinking: "",
    usage: { inputTokens: 12, outputTokens: 3 },
    usageByRoute: [],
    ...partial,
  } as AgentRunResult;
}

const REQUEST: HeadlessRequest = { prompt: "修复测试", workspace: "/tmp/ws", outputFormat: "text", allowWrite: false };

async function runTurn(
  request: HeadlessRequest,
  engine: (prompt: string, options: AgentRunOptions) => Promise<AgentRunResult>,
  extra: Parameters<typeof executeHeadless>[1] = {},
) {
  const events: HeadlessEvent[] = [];
  const saved: unknown[] = [];
  const result = await executeHeadless(request, {
    onEvent: (event) => events.push(event),
    resolveModel: () => ({ providerId: "openai", model: "gpt-test" }),
    run: engine,
    persistSession: async (session) => {
      saved.push(session);
    },
    ...extra,
  });
  return { result, events, saved };
}

describe("the request", () => {
  test("bad texts are refused with the parser's message", () => {
    const cases: [string, string][] = [
      ["{not json", "headless 请求不是合法 JSON"],
      ["[1]", "headless 请求必须是 JSON 对象"],
      ['{"workspace":"/w"}', "headless 请求缺少 prompt"],
      ['{"prompt":"  ","workspace":""}', "headless 请求缺少 prompt"],
      ['{"prompt":"x","workspace":"  "}', "headless 请求缺少 workspace"],
    ];
    for (const [text, message] of cases) assert.throws(() => parseHeadlessRequest(text), { message }, text);
  });

  test("members are normalised by their rules", () => {
    const cases: [Record<string, unknown>, Partial<HeadlessRequest>][] = [
      [{ outputFormat: "JSON" }, { outputFormat: "text" }],
      [{ outputFormat: "ndjson" }, { outputFormat: "text" }],
      [{ outputFormat: "stream-json" }, { outputFormat: "stream-json" }],
      [{ maxRounds: 2.9 }, { maxRounds: 2 }],
      [{ maxRounds: 0 }, {}],
      [{ maxRounds: -3 }, {}],
      [{ maxRounds: "3" }, {}],
      [{ maxRounds: 0.5 }, {}],
      [{ model: "   " }, {}],
      [{ model: " m1 " }, { model: "m1" }],
      [{ allowWrite: "true" }, { allowWrite: false }],
      [{ allowWrite: true }, { allowWrite: true }],
    ];
    for (const [members, expected] of cases) {
      const parsed = parseHeadlessRequest(JSON.stringify({ prompt: " p ", workspace: " /w ", ...members }));
      assert.deepEqual(parsed, { prompt: "p", workspace: "/w", outputFormat: "text", allowWrite: false, ...expected }, JSON.stringify(members));
    }
    // Infinity cannot be written as JSON; the parser's own rule still refuses it.
    assert.equal(parseHeadlessRequest('{"prompt":"p","workspace":"/w","maxRounds":1e999}').maxRounds, undefined);
  });

  test("the tool subset follows the write permission and is a fresh copy", () => {
    const read = toolsForHeadless({ allowWrite: false });
    const write = toolsForHeadless({ allowWrite: true });
    assert.equal(read.length, 30);
    assert.equal(write.length, 42);
    assert.deepEqual(write.slice(0, 30), read);
    assert.ok(!read.includes("exec_command") && write.includes("exec_command"));
    read.push("x");
    assert.equal(toolsForHeadless({}).length, 30);
  });
});

describe("the session", () => {
  test("a stored session is reused only for the same, live workspace", () => {
    const request = { prompt: "p", workspace: "C:\\Repo\\" };
    const reused = createHeadlessSession(request, { id: "s1", workspacePath: "c:/repo", messages: [{ t: "user" }] });
    assert.equal(reused.id, "s1");
    assert.throws(() => createHeadlessSession(request, { id: "s", workspacePath: "c:/repo", archivedAt: "2026-01-01" }), {
      message: "已归档会话不能恢复执行",
    });
    for (const path of [undefined, "", "c:/repo-other"]) {
      assert.throws(() => createHeadlessSession(request, { id: "s", workspacePath: path }), {
        message: "headless 会话与本次工作区不匹配，不能复用其历史和记忆",
      });
    }
    // Case counts outside drive-letter paths.
    assert.throws(() => createHeadlessSession({ prompt: "p", workspace: "/Repo" }, { id: "s", workspacePath: "/repo" }));
    const fresh = createHeadlessSession({ prompt: "p", workspace: "/w" });
    assert.match(fresh.id, /^headless-[0-9a-f-]{36}$/);
    assert.deepEqual(fresh.badge, ["done", "待执行"]);
  });
});

describe("a turn", () => {
  test("a completed turn reports start, tool, text, usage and result in order", async () => {
    let seen: AgentRunOptions | undefined;
    const { result, events, saved } = await runTurn({ ...REQUEST, maxRounds: 7 }, async (_prompt, options) => {
      seen = options;
      options.onStream?.("半");
      options.onToolCall?.({ id: "c1", name: "read_file", arguments: { path: "a.ts" } }, { success: true, data: {}, error: null } as never);
      options.onModelRoute?.({ providerId: "cheap", model: "mini", phase: "executor", status: "started", tier: "cheap", reason: "只读" });
      return engineResult({ usageByRoute: [{ providerId: "openai", model: "gpt-test", phase: "executor", inputTokens: 12, outputTokens: 3 }] });
    });
    assert.deepEqual(
      events.map((e) => e.type),
      ["start", "text", "tool", "notice", "usage", "result"],
    );
    for (const event of events) assert.equal(Object.keys(event).pop(), "at");
    assert.equal(events[3].message, "只读经济模型：cheap / mini；只读");
    assert.deepEqual(events[2], { type: "tool", tool: "read_file", success: true, at: events[2].at });
    assert.equal(result.exitCode, 0);
    assert.equal(result.success, true);
    assert.deepEqual(Object.keys(result.payload), [
      "prompt", "workspace", "model", "providerId", "text", "usage", "routes", "writeAllowed",
      "session", "success", "exitCode", "completion", "billing",
    ]);
    assert.equal(seen?.maxIterations, 7);
    assert.equal(seen?.mode, "fullauto");
    assert.equal(seen?.allowedTools?.length, 30);
    assert.equal(seen?.useSelectedModel, false);
    const last = saved[saved.length - 1] as { messages: { t: string; text?: string }[] };
    assert.deepEqual(last.messages.map((m) => m.t), ["user", "tools", "text"]);
  });

  test("an incomplete outcome is exit code 1 and still reports usage and result", async () => {
    const { result, events } = await runTurn(REQUEST, async () => engineResult({ summaryFailure: "超时" } as never));
    assert.equal(result.exitCode, 1);
    assert.equal(result.success, false);
    assert.deepEqual(events.slice(-2).map((e) => e.type), ["usage", "result"]);
  });

  test("failures map to their exit codes and the session keeps the message", async () => {
    const aborted = new AbortController();
    const cases: [string, () => Promise<never>, AbortController | undefined, number][] = [
      ["configuration", async () => { throw markExecutionFailure(new Error("缺少密钥"), "configuration"); }, undefined, 3],
      ["provider", async () => { throw markExecutionFailure(new Error("API_500: boom"), "provider"); }, undefined, 4],
      ["internal", async () => { throw new Error("坏了"); }, undefined, 6],
      ["aborted mid-turn", async () => { aborted.abort(new Error("用户中断任务")); throw new Error("用户中断任务"); }, aborted, 5],
    ];
    for (const [name, engine, controller, code] of cases) {
      const { result, events, saved } = await runTurn(REQUEST, engine, { signal: controller?.signal });
      assert.equal(result.exitCode, code, name);
      const error = events[events.length - 1];
      assert.equal(error.type, "error", name);
      assert.equal(error.checkpointId, null, name);
      const last = saved[saved.length - 1] as { messages: { t: string; text: string }[] };
      assert.equal(last.messages[last.messages.length - 1].text, result.text, name);
    }
  });

  test("a session that cannot be saved at the end turns the failure into an internal error", async () => {
    let calls = 0;
    const { result } = await runTurn(REQUEST, async () => { throw markExecutionFailure(new Error("断开"), "provider"); }, {
      persistSession: async () => {
        calls += 1;
        if (calls > 1) throw new Error("磁盘满");
      },
    });
    assert.equal(result.exitCode, 6);
    assert.equal(result.text, "断开；会话收尾保存失败，不能确认执行记录已落盘");
  });

  test("an aborted signal before the session is exit code 5 with the short payload", async () => {
    const controller = new AbortController();
    controller.abort(new Error("用户中断任务"));
    const { result, events } = await runTurn(REQUEST, async () => engineResult(), { signal: controller.signal });
    assert.equal(result.exitCode, 5);
    assert.deepEqual(Object.keys(result.payload), ["error", "success", "exitCode"]);
    assert.deepEqual(events.map((e) => e.type), ["start", "error"]);
  });
});

describe("the checkpoint of a writing run", () => {
  test("without a file listing the run goes on after the error event", async () => {
    gitFiles.fail = "原生运行时尚未接入该命令";
    const { result, events } = await runTurn({ ...REQUEST, allowWrite: true }, async () => engineResult());
    gitFiles.fail = undefined;
    assert.equal(result.exitCode, 0);
    assert.deepEqual(events[1], { type: "error", message: "未能列出可快照的文件，本次改动不可自动撤销", at: events[1].at });
    assert.ok(!("checkpointId" in result.payload));
  });

  test("the first 200 eligible files are recorded and the id reaches the payload", async () => {
    const files = [".quelvarin", ".quelvarin/state.json", "dir/", ""];
    for (let i = 0; i < 250; i++) files.push("src/f" + i + ".ts");
    gitFiles.files = files;
    const targets = await defaultCheckpointTargets("/tmp/ws");
    assert.equal(targets.length, 200);
    assert.equal(targets[0], "src/f0.ts");
    checkpoints.length = 0;
    const { result } = await runTurn({ ...REQUEST, allowWrite: true }, async () => engineResult());
    assert.equal(checkpoints.length, 1);
    assert.equal(checkpoints[0].label, "headless 任务开始前");
    assert.equal((checkpoints[0].paths as string[]).length, 200);
    assert.equal(result.payload.checkpointId, checkpoints[0].runId);
  });

  test("a failing checkpoint is reported and the run goes on", async () => {
    const { result, events } = await runTurn({ ...REQUEST, allowWrite: true }, async () => engineResult(), {
      listCheckpointTargets: async () => {
        throw new Error("git 崩溃");
      },
    });
    assert.equal(result.exitCode, 0);
    assert.equal(events[1].message, "无法建立回滚点，本次改动不可自动撤销");
  });
});

test("the billing keeps the last low balance of each provider", () => {
  const prices: Record<string, { cost: number; balance?: number; lowBalance: boolean }> = {
    a: { cost: 1, balance: 5, lowBalance: true },
    b: { cost: 2, balance: 3, lowBalance: true },
    c: { cost: 0.5, lowBalance: false },
  };
  const billing = accountTurnUsage(
    {
      usageByRoute: [
        { providerId: "p", model: "a", inputTokens: 1, outputTokens: 1 },
        { providerId: "p", model: "b", inputTokens: 1, outputTokens: 1 },
        { providerId: "q", model: "c", inputTokens: 1, outputTokens: 1 },
      ],
    },
    (_provider, model) => prices[model],
  );
  assert.deepEqual(billing, { totalCost: 3.5, lowBalances: { p: 3 } });
  const single: string[] = [];
  accountTurnUsage({ providerId: "x", model: "m", usage: { inputTokens: 4, outputTokens: 2 } }, (p, m, i, o) => {
    single.push([p, m, i, o].join(","));
    return { cost: 0, lowBalance: false };
  });
  assert.deepEqual(single, ["x,m,4,2"]);
});

test("an unconfirmed stop whose error event cannot be delivered is recorded, not thrown", async () => {
  const fact = {
    kind: "git_stop_unconfirmed",
    operation: "git status",
    cleanup_timeout_ms: 500,
    process_exited: false,
    stdout_eof: true,
    stderr_eof: true,
    close_received: false,
    stream_error: false,
    kill_error: "",
  } as const;
  const result = await executeHeadless(REQUEST, {
    onEvent: (event) => {
      if (event.type === "error") throw new Error("事件通道已关闭");
    },
    resolveModel: () => ({ providerId: "openai", model: "gpt-test" }),
    run: async () => {
      throw markStopUnconfirmed(new Error("git 进程未确认停止"), fact, { step: 1 });
    },
  });
  assert.equal(result.exitCode, 6);
  assert.equal(result.payload.failureKind, "stop_unconfirmed");
  assert.equal(result.payload.stopPrimaryError, "git 进程未确认停止");
  assert.deepEqual(result.payload.stopContext, { step: 1 });
  assert.deepEqual(result.payload.stopFollowupFailures, [{ stage: "error_event", message: "事件通道已关闭" }]);
});
