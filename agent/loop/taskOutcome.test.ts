import assert from "node:assert/strict";
import { test } from "node:test";
import {
  addStopFollowupFailure,
  cloneVerification,
  executionFailureExitCode,
  formatVerificationMeta,
  getStopFailureContext,
  getStopFollowupFailures,
  getStopUnconfirmed,
  markExecutionFailure,
  markStopUnconfirmed,
  parseGitStopFailure,
  projectTaskCompletion,
  stopFollowupFailure,
  taskOutcome,
} from "./taskOutcome";
import type { GitStopFailure, OutcomeFlags } from "./taskOutcome";

test("the outcome: reason and label follow their own orders", () => {
  const cases: [OutcomeFlags, string, string][] = [
    [{}, "", "已完成"],
    [{ verification: { status: "passed", attempts: 3 } }, "", "已完成"],
    [{ planningFailed: true, stalled: true }, "未生成可执行计划，任务待继续", "计划未生成"],
    [{ stalled: true, rejectedCalls: 2 }, "相同工具调用连续失败，任务待继续", "待继续"],
    [{ stalled: true, summaryFailure: "API_500" }, "相同工具调用连续失败，任务待继续", "总结未生成"],
    [{ summaryFailure: "API_500" }, "最终总结未生成：API_500", "总结未生成"],
    [{ budgetExhausted: true }, "执行预算耗尽，任务待继续", "待继续"],
    [{ planRejected: true }, "用户拒绝计划或工具，任务未完成", "已取消"],
    [{ rejectedCalls: 1 }, "用户拒绝计划或工具，任务未完成", "待继续"],
    [{ verification: { status: "failed" }, commandIncomplete: true }, "项目验证失败", "验证失败"],
    [{ commandIncomplete: true }, "命令执行失败尚未恢复，任务未完成", "命令失败"],
    [{ verification: { status: "not-run" }, editIncomplete: true }, "改动尚未验证", "待验证"],
    [{ editIncomplete: true }, "文件编辑失败尚未恢复，任务未完成", "编辑失败"],
    [{ planIncomplete: true }, "计划仍有未完成步骤", "待继续"],
  ];
  for (const [flags, reason, label] of cases) {
    assert.deepEqual(taskOutcome(flags), { incomplete: reason !== "", reason, label }, JSON.stringify(flags));
  }
});

test("verification meta and the session header projection", () => {
  const cases: [Parameters<typeof formatVerificationMeta>[0], string][] = [
    [undefined, ""],
    [{ status: "passed", attempts: 1 }, " · 验证通过"],
    [{ status: "passed", attempts: 3 }, " · 验证通过（3 次）"],
    [{ status: "failed", testFailureCount: 2, attempts: 1 }, " · 验证失败（2 个失败测试 · 1 次尝试）"],
    [{ status: "failed", diagnosticCount: 4 }, " · 验证失败（4 个诊断）"],
    [{ status: "not-run" }, " · 未验证"],
  ];
  for (const [verification, meta] of cases) assert.equal(formatVerificationMeta(verification), meta);

  const verification = { status: "passed", attempts: 3, args: ["test"], checks: [{ cmd: "npm", args: ["test"] }] };
  const projection = projectTaskCompletion({ verification }, 5, verification);
  assert.deepEqual(projection, {
    status: "done",
    badge: ["done", "已完成"],
    meta: "已完成 · 5 次工具调用 · 验证通过（3 次）",
    lastVerification: verification,
  });
  // The stored copy does not follow later changes of the caller's record.
  (verification.checks[0].args as string[]).push("--watch");
  verification.args.push("x");
  assert.deepEqual(projection.lastVerification!.checks, [{ cmd: "npm", args: ["test"] }]);
  assert.deepEqual(projection.lastVerification!.args, ["test"]);
  assert.deepEqual(projectTaskCompletion({ budgetExhausted: true }, 0), {
    status: "err",
    badge: ["err", "待继续"],
    meta: "待继续 · 0 次工具调用",
  });
  assert.notEqual(cloneVerification(verification).failedTests, verification);
});

test("exit codes of failures", () => {
  const aborted = new AbortController();
  aborted.abort();
  const live = new AbortController().signal;
  const fact: GitStopFailure = {
    kind: "git_stop_unconfirmed",
    operation: "git fetch",
    cleanup_timeout_ms: 500,
    process_exited: false,
    stdout_eof: false,
    stderr_eof: true,
    close_received: false,
    stream_error: false,
    kill_error: "",
  };
  const cases: [unknown, AbortSignal | undefined, number][] = [
    [markExecutionFailure(new Error("API_401"), "provider"), live, 4],
    [markExecutionFailure(new Error("API_401"), "provider"), aborted.signal, 5],
    [markExecutionFailure(new Error("NO_AVAILABLE_PROVIDER"), "configuration"), undefined, 3],
    [markExecutionFailure(new Error("x"), "internal"), live, 6],
    [new Error("unmarked"), live, 6],
    ["not an error", undefined, 6],
    [markStopUnconfirmed(new Error("stop"), fact), aborted.signal, 6],
  ];
  for (const [error, signal, code] of cases) assert.equal(executionFailureExitCode(error, signal), code, String(error));
  const error = new Error("same");
  assert.equal(markExecutionFailure(error, "provider"), error);
  assert.equal(error.message, "same");
});

test("git stop facts: validation and confirmation", () => {
  const valid = {
    kind: "git_stop_unconfirmed",
    operation: "git push",
    cleanup_timeout_ms: 2000,
    process_exited: true,
    stdout_eof: true,
    stderr_eof: true,
    close_received: true,
    stream_error: true,
    kill_error: "",
    extra: "dropped",
  };
  const parsed = parseGitStopFailure(valid);
  assert.deepEqual(Object.keys(parsed!).sort(), Object.keys(valid).filter((key) => key !== "extra").sort());
  const rejects: [string, unknown][] = [
    ["confirmed stop", { ...valid, stream_error: false }],
    ["timeout 2001", { ...valid, cleanup_timeout_ms: 2001 }],
    ["timeout 0", { ...valid, cleanup_timeout_ms: 0 }],
    ["fractional timeout", { ...valid, cleanup_timeout_ms: 1.5 }],
    ["operation of 129", { ...valid, operation: "o".repeat(129) }],
    ["blank operation", { ...valid, operation: "  " }],
    ["kill error of 2001", { ...valid, kill_error: "e".repeat(2001) }],
    ["a missing flag", { ...valid, stdout_eof: undefined }],
    ["another kind", { ...valid, kind: "stop" }],
    ["an array", [valid]],
    ["null", null],
  ];
  for (const [name, value] of rejects) assert.equal(parseGitStopFailure(value), undefined, name);
  assert.ok(parseGitStopFailure({ ...valid, operation: "o".repeat(128), cleanup_timeout_ms: 1 }));
});

test("unconfirmed stops carry copies of the fact, the context and the first follow-up per stage", () => {
  const fact = parseGitStopFailure({
    kind: "git_stop_unconfirmed",
    operation: "git push",
    cleanup_timeout_ms: 100,
    process_exited: false,
    stdout_eof: true,
    stderr_eof: true,
    close_received: true,
    stream_error: false,
    kill_error: "kill failed",
  })!;
  const context = { source: "t1", tasks: [{ id: "t1", status: "failed" }] };
  const error = markStopUnconfirmed(new Error("stop"), fact, context, [
    stopFollowupFailure("plan_observer", new Error("first")),
    stopFollowupFailure("plan_observer", new Error("second")),
  ]);
  context.tasks[0].status = "changed";
  assert.deepEqual(getStopFailureContext(error), { source: "t1", tasks: [{ id: "t1", status: "failed" }] });
  addStopFollowupFailure(error, "session_persistence", new Error("disk full"));
  addStopFollowupFailure(error, "session_persistence", new Error("again"));
  addStopFollowupFailure(error, "result_event", "x".repeat(3000));
  const followups = getStopFollowupFailures(error);
  assert.deepEqual(
    followups.map((item) => [item.stage, item.message.length > 100 ? item.message.length : item.message]),
    [
      ["plan_observer", "first"],
      ["session_persistence", "disk full"],
      ["result_event", 2000],
    ],
  );
  followups[0].message = "tampered";
  assert.equal(getStopFollowupFailures(error)[0].message, "first");
  const copy = getStopUnconfirmed(error)!;
  copy.operation = "tampered";
  assert.equal(getStopUnconfirmed(error)!.operation, "git push");

  const ordinary = new Error("plain");
  addStopFollowupFailure(ordinary, "session_persistence", new Error("x"));
  assert.deepEqual(getStopFollowupFailures(ordinary), []);
  assert.equal(getStopUnconfirmed(ordinary), undefined);
  assert.equal(getStopFailureContext("not an error"), undefined);
  const unreadable = {
    get message(): string {
      throw new Error("boom");
    },
  };
  assert.deepEqual(stopFollowupFailure("error_event", unreadable), { stage: "error_event", message: "无法读取收尾错误信息" });
});
