import assert from "node:assert/strict";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import {
  credentialHttpExecutor,
  hasBlockingHookFailure,
  hookBlockMessage,
  hookContextBlock,
  hookEnvironment,
  hookPayload,
  mergeHookDecisions,
  parseHookDecision,
  parseHookHeaders,
  registerAgentHookRunner,
  runHooks,
} from "./hooks";
import type { HookCommandRequest, HookResult, HookRunOutput } from "./hooks";

afterEach(() => {
  setInvokeBackend(undefined);
  registerAgentHookRunner(undefined);
});

const hook = (over: Record<string, unknown>) => ({
  id: "h1",
  name: "gate",
  event: "before_tool",
  enabled: true,
  kind: "command",
  command: "exit 3",
  failurePolicy: "block",
  ...over,
});

const settings = (hooks: Record<string, unknown>[], hooksEnabled = true) => ({ hooksEnabled, hooks });

function recordingCommand(outputs: HookRunOutput[] = []) {
  const seen: HookCommandRequest[] = [];
  const run = async (request: HookCommandRequest): Promise<HookRunOutput> => {
    seen.push(request);
    return outputs.shift() ?? { success: true, stdout: "", stderr: "", exit_code: 0 };
  };
  return { seen, run };
}

test("decisions: only objects that speak the decision keys count", () => {
  const cases: [string, unknown][] = [
    ['{"permissionDecision":"deny","reason":"no"}', { permissionDecision: "deny", reason: "no" }],
    ['  {"reason":"only"}  ', { reason: "only" }],
    ['{"permissionDecision":"maybe"}', undefined],
    ['{"foo":1}', undefined],
    ['[{"reason":"x"}]', undefined],
    ["log line {", undefined],
    ['{"updatedInput":[1]}', undefined],
    ['{"updatedInput":{"path":"b"},"additionalContext":"c"}', { updatedInput: { path: "b" }, additionalContext: "c" }],
    [`{"reason":"${"r".repeat(3000)}"}`, { reason: "r".repeat(2000) }],
    [`{"reason":"x","pad":"${"p".repeat(128_000)}"}`, undefined],
  ];
  for (const [stdout, want] of cases) assert.deepEqual(parseHookDecision(stdout), want, stdout.slice(0, 40));
});

const withDecision = (decision: HookResult["decision"], extra: Partial<HookResult> = {}): HookResult => ({
  hookId: "x",
  hookName: "x",
  event: "permission_request",
  success: true,
  cancelled: false,
  blocking: false,
  stdout: "",
  stderr: "",
  exitCode: 0,
  decision,
  ...extra,
});

test("merging: deny outranks, inputs overlay in order, contexts join", () => {
  const merged = mergeHookDecisions([
    withDecision({ permissionDecision: "allow", reason: "fine", updatedInput: { a: 1, b: 1 }, additionalContext: "one" }),
    withDecision(undefined),
    withDecision({ permissionDecision: "deny", updatedInput: { b: 2 } }),
    withDecision({ permissionDecision: "deny", reason: "later", additionalContext: "two" }),
  ]);
  assert.deepEqual(merged, { permissionDecision: "deny", updatedInput: { a: 1, b: 2 }, additionalContext: "one\ntwo" });
  assert.deepEqual(mergeHookDecisions([]), {});
  assert.equal(hookContextBlock("ctx"), "\n\n<hook_context>\nctx\n</hook_context>");
});

test("payload and environment of an event", () => {
  const error = "e".repeat(2500);
  const context = { sessionId: "s", workspacePath: "/w", toolName: "exec_command", toolArguments: { cmd: "ls" }, toolSuccess: false, error };
  const payload = hookPayload("after_tool", context);
  assert.deepEqual(Object.keys(JSON.parse(payload)), [
    "hook_event_name", "session_id", "cwd", "run_id", "plan_id", "attempt_id", "provider", "model",
    "tool_name", "tool_input", "tool_success", "user_prompt", "approval_reason", "error",
  ]);
  assert.ok(payload.startsWith('{\n  "hook_event_name": "after_tool"'));
  assert.equal(JSON.parse(payload).error.length, 2500);
  const env = hookEnvironment("after_tool", context);
  assert.equal(env.QUELVARIN_ERROR.length, 2000);
  assert.deepEqual([env.QUELVARIN_TOOL_SUCCESS, env.QUELVARIN_HOOK_EVENT, env.QUELVARIN_RUN_ID], ["false", "after_tool", ""]);
  assert.equal(Object.keys(env).filter((k) => k.indexOf("HOOK") >= 0).length, 1);
  assert.equal(hookEnvironment("task_start", {}).QUELVARIN_TOOL_SUCCESS, "");
  assert.deepEqual(parseHookHeaders("Authorization: Bearer a\nbad line\n:x\nauthorization: Bearer b\nX-A:  1 "), {
    authorization: "Bearer b",
    "X-A": "1",
  });
});

test("the chain: order, switches, blocking, read-only sub-agents and retries", async () => {
  const cmd = recordingCommand([
    { success: true, stdout: '{"reason":"r"}', stderr: "", exit_code: 0 },
    { success: false, stdout: '{"permissionDecision":"deny"}', stderr: "boom", exit_code: 3 },
  ]);
  const hooks = [
    hook({ id: "a", name: "first", failurePolicy: "continue", timeoutSeconds: 0 }),
    hook({ id: "off", enabled: false }),
    hook({ id: "other", event: "after_tool" }),
    hook({ id: "blank", command: "   " }),
    hook({ id: "b", name: "gate", timeoutSeconds: 1000 }),
    hook({ id: "c", name: "never" }),
  ];
  const results = await runHooks(settings(hooks), "before_tool", { workspacePath: "/w", toolName: "write_file" }, cmd.run);
  assert.deepEqual(results.map((r) => [r.hookId, r.success, r.blocking, r.exitCode]), [["a", true, false, 0], ["b", false, true, 3]]);
  assert.deepEqual(results[1].decision, { permissionDecision: "deny" }, "a failing hook's decision still counts");
  assert.equal(hookBlockMessage("before_tool", results), "Hook 阻止工具执行：gate");
  assert.equal(hookBlockMessage("task_error", results), undefined);
  assert.equal(hasBlockingHookFailure(results), true);
  assert.deepEqual(cmd.seen.map((r) => [r.cmd, r.args, r.cwd, r.timeoutSecs, r.trackWorkspaceChanges]), [
    ["exit 3", [], "/w", 30, false],
    ["exit 3", [], "/w", 600, false],
  ]);
  assert.equal(cmd.seen[0].env.QUELVARIN_TOOL_NAME, "write_file");

  assert.deepEqual(await runHooks(settings(hooks, false), "before_tool", {}, cmd.run), []);

  const prompt = hook({ id: "p", kind: "prompt", promptText: " look ", failurePolicy: "continue" });
  const guarded = [prompt, hook({ id: "cmd", failurePolicy: "continue" }), hook({ id: "late" })];
  for (const [flag, message] of [
    ["readOnlySubAgent", "只读子 Agent 禁止运行未隔离的命令 Hook，已阻止执行而非跳过安全策略"],
    ["restrictedRetry", "安全分项重试不能运行未隔离的命令 Hook；请禁用该 Hook 或作为新任务执行"],
  ]) {
    const before = cmd.seen.length;
    const out = await runHooks(settings(guarded), "before_tool", { [flag]: true }, cmd.run);
    assert.deepEqual(out.map((r) => [r.hookId, r.success, r.blocking, r.stderr]), [
      ["p", true, false, ""],
      ["cmd", false, true, message],
    ]);
    assert.equal(cmd.seen.length, before, "nothing ran");
    const context = JSON.parse(out[0].stdout).additionalContext as string;
    assert.ok(context.startsWith("look\n\n<hook_event>{\n"));
    assert.ok(context.endsWith("}</hook_event>"));
  }

  const controller = new AbortController();
  controller.abort();
  assert.deepEqual(await runHooks(settings([hook({})]), "before_tool", { signal: controller.signal }, cmd.run), []);
  const throwing = async () => {
    throw new Error("spawn failed");
  };
  const [thrown] = await runHooks(settings([hook({})]), "before_tool", {}, throwing);
  assert.deepEqual([thrown.success, thrown.stderr, thrown.exitCode, thrown.cancelled], [false, "spawn failed", null, false]);
});

test("mcp_tool hooks: fixed arguments win, results become text, bad arguments refuse", async () => {
  const calls: unknown[] = [];
  const mcp = async (server: string, tool: string, args: Record<string, unknown>) => {
    calls.push([server, tool, args.hook_event_name, args.cwd, args.extra]);
    return tool === "fail" ? { isError: true, content: [{ text: "bad" }, "", "worse"] } : { content: [{ text: "ok" }, { type: "x" }] };
  };
  const base = { kind: "mcp_tool", mcpServerId: " srv ", failurePolicy: "continue", event: "task_start" };
  const results = await runHooks(
    settings([
      hook({ ...base, id: "1", mcpToolName: "good", mcpArguments: '{"cwd":"fixed","extra":1}' }),
      hook({ ...base, id: "2", mcpToolName: "fail" }),
      hook({ ...base, id: "3", mcpToolName: "good", mcpArguments: "[1]" }),
    ]),
    "task_start",
    { workspacePath: "/w" },
    recordingCommand().run,
    undefined,
    mcp,
  );
  assert.deepEqual(calls, [["srv", "good", "task_start", "fixed", 1], ["srv", "fail", "task_start", "/w", undefined]]);
  assert.deepEqual(results.map((r) => [r.success, r.stdout, r.stderr, r.exitCode]), [
    [true, "ok", "", 0],
    [false, "bad\nworse", "bad\nworse", 1],
    [false, "", "MCP 工具的附加参数必须是合法 JSON 对象", null],
  ]);
});

test("agent hooks: the registered runner's answer becomes context", async () => {
  const agentHook = hook({ kind: "agent", agentProfileId: "rev", name: "审查", failurePolicy: "continue" });
  let [r] = await runHooks(settings([agentHook]), "before_tool", {});
  assert.deepEqual([r.success, r.stderr], [false, "当前环境没有可用的 Agent 执行器，无法运行子 Agent Hook"]);
  registerAgentHookRunner(async (_hook, payload) => `  looks fine ${JSON.parse(payload).hook_event_name}  `);
  [r] = await runHooks(settings([agentHook]), "before_tool", {});
  assert.deepEqual(JSON.parse(r.stdout), { additionalContext: "Hook 子 Agent「审查」的评估：\nlooks fine before_tool" });
  assert.deepEqual(r.decision, { additionalContext: "Hook 子 Agent「审查」的评估：\nlooks fine before_tool" });
  registerAgentHookRunner(async () => "  ");
  [r] = await runHooks(settings([agentHook]), "before_tool", {});
  assert.deepEqual([r.success, r.stderr, r.exitCode], [false, "子 Agent 没有返回内容", 1]);
});

// A loopback server that records requests and answers by path; "/hang" never answers.
async function server() {
  const seen: { url?: string; method?: string; headers: http.IncomingHttpHeaders; body: string }[] = [];
  const hanging: http.ServerResponse[] = [];
  const srv = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      seen.push({ url: req.url, method: req.method, headers: req.headers, body });
      if (req.url === "/hang") {
        hanging.push(res);
        return;
      }
      res.statusCode = req.url === "/fail" ? 500 : 200;
      res.end(req.url === "/fail" ? "nope" : '{"permissionDecision":"allow"}');
    });
  });
  await new Promise<void>((resolve) => srv.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${(srv.address() as AddressInfo).port}`;
  const close = () => {
    for (const res of hanging) res.destroy();
    srv.close();
  };
  return { seen, base, close };
}

test("http hooks against a loopback server: headers, status, time-out", async () => {
  const s = await server();
  try {
    const base = { kind: "http", failurePolicy: "continue", event: "task_start", httpMethod: "put" };
    const results = await runHooks(
      settings([
        hook({ ...base, id: "ok", command: ` ${s.base}/ok `, httpHeaders: "Authorization: Bearer t\nContent-Type: text/x-json" }),
        hook({ ...base, id: "fail", command: `${s.base}/fail` }),
        hook({ ...base, id: "hang", command: `${s.base}/hang`, timeoutSeconds: 1 }),
      ]),
      "task_start",
      { sessionId: "s1" },
    );
    assert.deepEqual(results.map((r) => [r.hookId, r.success, r.stdout, r.stderr, r.exitCode]), [
      ["ok", true, '{"permissionDecision":"allow"}', "", 200],
      ["fail", false, "nope", "HTTP 500", 500],
      ["hang", false, "", "请求超时或已取消", null],
    ]);
    assert.equal(s.seen[0].method, "PUT");
    assert.equal(s.seen[0].headers.authorization, "Bearer t");
    assert.equal(s.seen[0].headers["content-type"], "text/x-json");
    assert.equal(JSON.parse(s.seen[0].body).session_id, "s1");
  } finally {
    s.close();
  }
});

test("http hooks read header lines kept in the credential store", async () => {
  const s = await server();
  const asked: unknown[] = [];
  setInvokeBackend(async (command, args) => {
    asked.push([command, args]);
    if (command === "get_hook_headers") return "Authorization: Bearer stored";
    throw new Error("原生运行时尚未接入该命令");
  });
  try {
    const h = hook({ id: "hook-1", kind: "http", command: `${s.base}/ok`, httpHeaders: "", event: "task_start" });
    const [r] = await runHooks(settings([h]), "task_start", {}, undefined, credentialHttpExecutor);
    assert.equal(r.success, true);
    assert.equal(s.seen[0].headers.authorization, "Bearer stored");
    assert.deepEqual(asked, [["get_hook_headers", { hookId: "hook-1" }]]);
  } finally {
    s.close();
  }
});
