import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import {
  captureTaskSnapshot,
  createRetryAttempt,
  guardedBinaryWriteReport,
  guardedTaskEdit,
  planPaths,
  retryToolAllowed,
  verifyTaskSnapshot,
} from "./taskSafety";

afterEach(() => setInvokeBackend(undefined));

const FP = "sha256:" + "ab".repeat(32);

test("guarded binary write reports come from the native fingerprint", () => {
  const snapshot = { workspaceIdentity: "w", files: [{ path: "a.bin", fingerprint: FP }] };
  const call = (args: Record<string, unknown>, name = "write_binary_file") => ({ name, arguments: { path: "a.bin", ...args } });
  assert.deepEqual(guardedBinaryWriteReport(call({ content_base64: "AAECAw==" }), snapshot), {
    path: "a.bin", bytes: 4, sha256: "ab".repeat(32), fingerprint: FP,
  });
  assert.equal(guardedBinaryWriteReport(call({ contentBase64: "AAECAwQ=" }), snapshot).bytes, 5);
  assert.equal(guardedBinaryWriteReport(call({ content_base64: "AAECAwQF" }), snapshot).bytes, 6);
  const message = "二进制受保护写入缺少原生指纹，不能确认产物";
  const refused = [
    [call({ content_base64: "AA==" }, "write_file"), snapshot],
    [call({}), snapshot],
    [{ name: "write_binary_file", arguments: { path: "b.bin", content_base64: "AA==" } }, snapshot],
    [call({ content_base64: "AA==" }), { files: [{ path: "a.bin", fingerprint: "missing" }] }],
    [call({ content_base64: "AA==" }), { files: [{ path: "a.bin", fingerprint: "sha256:" + "AB".repeat(32) }] }],
    [call({ content_base64: "AA==" }), undefined],
  ] as const;
  for (const [c, s] of refused) assert.throws(() => guardedBinaryWriteReport(c, s as never), { message });
});

test("retry attempts reset only the listed steps and keep the baseline", () => {
  const plan = {
    attemptId: "att-1",
    status: "failed",
    safety: { current: { workspaceIdentity: "w", files: [] } },
    steps: [
      { id: "s1", s: "done", paths: ["a"], evidence: "e" },
      { id: "s2", s: "failed", paths: ["b", "a"], reportedStatus: "x", evidence: "e", failureReason: "r" },
    ],
    attempts: [{ attemptId: "att-1" }],
  };
  const copy = createRetryAttempt(plan, ["s2"], "run-9");
  assert.equal(plan.steps[1].s, "failed", "the original is not modified");
  assert.equal(copy.parentAttemptId, "att-1");
  assert.match(String(copy.attemptId), /^[0-9a-f-]{36}$/);
  assert.deepEqual([copy.runId, copy.status, copy.note], ["run-9", "pending", "只重试所列失败分项及必要依赖；已完成项不重放。"]);
  assert.deepEqual(copy.steps![0], plan.steps[0]);
  assert.deepEqual(copy.steps![1], { id: "s2", s: "todo", paths: ["b", "a"] });
  const attempt = copy.attempts![1] as Record<string, unknown>;
  assert.deepEqual(
    { ...attempt, startedAt: typeof attempt.startedAt },
    {
      attemptId: copy.attemptId, parentAttemptId: "att-1", runId: "run-9", status: "pending", stepIds: ["s2"],
      budget: 24, toolCalls: 0, startedAt: "string", baseline: { workspaceIdentity: "w", files: [] },
    },
  );
  assert.deepEqual(planPaths(plan), ["a", "b"]);
});

test("retry scope and the snapshot bridge", async () => {
  const step = { id: "s", s: "doing", paths: ["src/a.ts"] };
  const cases: [string, string, typeof step | undefined, boolean][] = [
    ["read_file", "src/a.ts", step, true],
    ["read_file", "src/b.ts", step, false],
    ["write_file", "src/a.ts", { ...step, s: "done" }, false],
    ["exec_command", "src/a.ts", step, false],
    ["search_content", "src/a.ts", step, true],
    ["write_file", "src/a.ts", undefined, false],
  ];
  for (const [name, path, s, expected] of cases) assert.equal(retryToolAllowed({ name, arguments: { path } }, s), expected, `${name} ${path}`);

  const sent: [string, unknown][] = [];
  setInvokeBackend(async (command, args) => {
    sent.push([command, args]);
    if (command === "verify_task_snapshot") throw new Error("文件已变化：src/a.ts");
    return { workspaceIdentity: "w", files: [] };
  });
  await assert.rejects(captureTaskSnapshot("  ", ["a"]), { message: "计划缺少原工作区，不能使用默认目录" });
  await assert.rejects(verifyTaskSnapshot(undefined, {}), { message: "计划缺少原工作区，不能使用默认目录" });
  assert.equal(sent.length, 0);
  await captureTaskSnapshot("/w", ["a"]);
  await assert.rejects(verifyTaskSnapshot("/w", { files: [] }), { message: "文件已变化：src/a.ts" });
  await guardedTaskEdit("/w", { files: [] }, step, { name: "replace_text", arguments: { path: "src/a.ts", old_text: "x" } });
  assert.deepEqual(sent, [
    ["capture_task_snapshot", { workspacePath: "/w", paths: ["a"] }],
    ["verify_task_snapshot", { workspacePath: "/w", snapshot: { files: [] } }],
    ["guarded_task_edit", { workspacePath: "/w", snapshot: { files: [] }, allowedPaths: ["src/a.ts"], tool: "replace_text", arguments: { path: "src/a.ts", old_text: "x" } }],
  ]);
});
