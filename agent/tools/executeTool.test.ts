import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { envelope, fakeNative } from "../native/testing/fakeInvoke";
import type { FakeHandler as Handler } from "../native/testing/fakeInvoke";
import { NOT_CONNECTED, executeTool, resetToolServices, setToolServices } from "./executeTool";
import type { ToolResultCacheLike } from "./executeTool";
import type { ToolCall, ToolResult } from "./types";

afterEach(() => {
  setInvokeBackend(undefined);
  resetToolServices();
});


const call = (name: string, args: Record<string, unknown> = {}): ToolCall => ({ name, arguments: args });
const W = "/work/ws";

test("rows map tool arguments to the native commands' arguments", async () => {
  const table: Record<string, Handler> = {
    read_file: envelope("hello"),
    write_file: envelope(null),
    delete_file: envelope(null),
    create_dir: envelope(null),
    list_dir: envelope([{ name: "a" }]),
    get_cwd: envelope(W),
    search_files: () => [{ path: "a.ts" }],
    search_content: () => ({ success: true, data: [], error: null, search_summary: { note: "n", truncated: false } }),
    replace_text: envelope(2),
    write_binary_file: envelope({ path: "a.bin", bytes: 1 }),
    code_intelligence: (a) => ({ echoed: a.request }),
    git_status: envelope({ branch: "main" }),
    git_diff: envelope("diff"),
    git_list_files: () => ({ success: true, data: ["a"], file_list_summary: { limit: 5 } }),
    git_list_branches: envelope([{ name: "a" }, { name: "b" }, { name: "c" }]),
    command_exists: () => true,
    discover_project_checks: () => [],
    discover_project_check_report: () => ({ checks: [], unavailable: [] }),
    read_tool_output: () => ({ text: "t", offset: 0, next_offset: null, total_chars: 1 }),
  };
  const cases: [ToolCall, [string, Record<string, unknown>][], unknown][] = [
    [call("read_file", { path: "a.txt" }), [["read_file", { path: "a.txt", workspacePath: W }]], "hello"],
    [call("write_file", { path: "a", content: "c" }), [["write_file", { path: "a", content: "c", workspacePath: W }]], "File written: a"],
    [call("delete_file", { path: "a" }), [["delete_file", { path: "a", workspacePath: W }]], "File deleted: a"],
    [call("create_dir", { path: "d" }), [["create_dir", { path: "d", workspacePath: W }]], "Directory created: d"],
    [call("write_binary_file", { path: "a.bin", content_base64: "AA==" }), [["write_binary_file", { path: "a.bin", contentBase64: "AA==", workspacePath: W }]], { path: "a.bin", bytes: 1 }],
    [call("search_files", { query: "q", max_results: 5 }), [["get_cwd", { workspacePath: W }], ["search_files", { workspacePath: W, query: "q", maxResults: 5 }]], [{ path: "a.ts" }]],
    [call("search_content", { pattern: "x" }), [["search_content", { pattern: "x", path: ".", maxResults: 100, workspacePath: W }]], { items: [], summary: { note: "n", truncated: false }, note: "n" }],
    [call("replace_text", { path: "a", old_text: "o", new_text: "n" }), [["replace_text", { path: "a", oldText: "o", newText: "n", replaceAll: false, workspacePath: W }]], "Replaced 2 occurrence(s) in a"],
    [call("search_code", { query: "q" }), [["code_intelligence", { workspacePath: W, request: { operation: "search_code", query: "q", limit: undefined, path_prefix: "" } }]], { echoed: { operation: "search_code", query: "q", path_prefix: "" } }],
    [call("call_hierarchy", { symbol: "f" }), [["code_intelligence", { workspacePath: W, request: { operation: "call_hierarchy", symbol: "f", direction: "incoming", max_depth: undefined, limit: undefined } }]], { echoed: { operation: "call_hierarchy", symbol: "f", direction: "incoming" } }],
    [call("git_status", { repo_path: "" }), [["git_status", { repoPath: W, workspacePath: W }]], { branch: "main" }],
    [call("git_diff", {}), [["git_diff", { repoPath: W, filePath: null, workspacePath: W, staged: false }]], "diff"],
    [call("git_list_branches", { limit: 2 }), [["git_list_branches", { repoPath: W, workspacePath: W }]], { summary: { limit: 2, total_count: 3, returned_count: 2, omitted_count: 1, truncated: true }, scope: undefined, branches: [{ name: "a" }, { name: "b" }] }],
    [call("discover_project_checks", { include_unavailable: true, changed_files: Array.from({ length: 70 }, (_, i) => `f${i}`) }), [["discover_project_check_report", { changedFiles: Array.from({ length: 64 }, (_, i) => `f${i}`), workspacePath: W }]], { checks: [], unavailable: [] }],
    [call("read_tool_output", { id: "i", offset: 12000 }), [["read_tool_output", { id: "i", offset: 12000 }]], { text: "t", offset: 0, next_offset: null, total_chars: 1 }],
    [call("command_exists", { cmd: "git" }), [["command_exists", { cmd: "git" }]], true],
  ];
  for (const [c, expectedSent, expectedResult] of cases) {
    const sent = fakeNative(table);
    const result = await executeTool(c, { workspacePath: W });
    assert.equal(result.success, true, `${c.name}: ${result.error}`);
    assert.deepEqual(JSON.parse(JSON.stringify(sent)), JSON.parse(JSON.stringify(expectedSent)), c.name);
    if (c.name === "git_list_branches") {
      const r = result.result as Record<string, unknown>;
      assert.deepEqual([r.summary, r.branches], [(expectedResult as Record<string, unknown>).summary, (expectedResult as Record<string, unknown>).branches]);
    } else {
      assert.deepEqual(JSON.parse(JSON.stringify(result.result)), expectedResult, c.name);
    }
  }
});

test("argument faults are answered before any native command runs", async () => {
  const cases: [ToolCall, string][] = [
    [call("exec_command", { cmd: "x", timeout_secs: 601 }), "timeout_secs 必须为 1–600 之间的整数"],
    [call("exec_command", { cmd: "x", timeout_secs: 0 }), "timeout_secs 必须为 1–600 之间的整数"],
    [call("exec_command", { cmd: "x", timeout_secs: 1.5 }), "timeout_secs 必须为 1–600 之间的整数"],
    [call("exec_command", { cmd: "x", verification: "true" }), "verification 必须为布尔值"],
    [call("git_list_files", { limit: 0 }), "limit 必须是 1 到 20000 的整数"],
    [call("git_list_files", { repo_path: "  " }), "repo_path 必须是非空字符串"],
    [call("git_list_branches", { limit: 2001 }), "limit 必须是 1 到 2000 的整数"],
    [call("git_list_commits", { limit: "5" }), "limit 必须是 1 到 2000 的整数"],
    [call("git_commit", { message: "   " }), "message 必须是非空且不含 NUL 的字符串"],
    [call("git_commit", { message: "a\u0000b" }), "message 必须是非空且不含 NUL 的字符串"],
    [call("git_diff", { staged: "yes" }), "staged 必须为布尔值"],
    [call("discover_project_checks", { include_unavailable: 1 }), "include_unavailable 必须是布尔值"],
    [call("read_file", { path: "a", line_count: 900 }), "line_count 必须是1–500的整数"],
    [call("rename_symbol", { old_name: "a", new_name: "b", dry_run: false }), "必须先dry_run，再传入返回的preview_id；禁止直接重命名"],
    [call("batch_replace", { edits: [], label: "x" }), "批次重构需要明确的工作区"],
    [call("dispatch_subagents", { tasks: [] }), "当前执行上下文未授权子任务分发"],
    [call("review_changes", {}), "当前执行上下文未授权独立审查"],
    [call("language_definition", { path: "a.rs", line: 1 }), "没有为 a.rs 配置并启用语言服务器；可使用 find_references 做词法降级，或在“设置 → 代码智能”中配置 LSP"],
    [call("foo", {}), "Unknown tool: foo"],
    [call("toString", {}), "Unknown tool: toString"],
  ];
  for (const [c, error] of cases) {
    const sent = fakeNative({ persistent_kv_get: () => null });
    const ctx = c.name === "batch_replace" ? {} : { workspacePath: W };
    const result = await executeTool(c, ctx);
    assert.deepEqual(result, { success: false, error }, c.name);
    assert.deepEqual(sent.filter(([name]) => name !== "persistent_kv_get"), [], `${c.name} sent a command`);
  }
});

test("exec_command results, the working folder and cancellation", async () => {
  const outputs: unknown[] = [
    { success: true, exit_code: 0, stdout: "ok", stderr: "" },
    { success: false, exit_code: 3, stdout: "partial", stderr: "" },
    { success: false, exit_code: 1, stdout: "", stderr: "  boom\n" },
    { success: false, exit_code: 0, stdout: "", stderr: "" },
    { success: false, exit_code: null, stdout: "", stderr: "" },
  ];
  const expected: ToolResult[] = [
    { success: true, result: outputs[0] },
    { success: false, error: "命令退出码：3", result: outputs[1] },
    { success: false, error: "boom", result: outputs[2] },
    { success: false, error: "命令退出码为 0，但输出收集未成功完成；请检查工具输出，不能据此判定验证通过", result: outputs[3] },
    { success: false, error: "命令退出码：未知", result: outputs[4] },
  ];
  for (let i = 0; i < outputs.length; i += 1) {
    const sent = fakeNative({ exec_command: () => outputs[i] });
    assert.deepEqual(await executeTool(call("exec_command", { cmd: "npm", cwd: i === 0 ? "pkg" : "" }), { workspacePath: W }), expected[i]);
    assert.deepEqual(sent[0], [
      "exec_command",
      { cmd: "npm", args: [], cwd: i === 0 ? "pkg" : W, timeoutSecs: 120, workspacePath: W, trackWorkspaceChanges: true },
    ]);
  }

  // An abort during the command sends one cancel with the command's id; the command's
  // own answer is still what the result reports.
  const controller = new AbortController();
  let release: (v: unknown) => void = () => undefined;
  const sent = fakeNative({
    exec_command: () => new Promise((resolve) => (release = resolve)),
    cancel_command: () => true,
  });
  const running = executeTool(call("exec_command", { cmd: "sleep", args: ["9"] }), { workspacePath: W, signal: controller.signal });
  await new Promise((r) => setImmediate(r));
  controller.abort();
  controller.abort();
  release({ success: false, exit_code: 130, stdout: "", stderr: "cancelled" });
  assert.deepEqual(await running, { success: false, error: "cancelled", result: { success: false, exit_code: 130, stdout: "", stderr: "cancelled" } });
  const id = sent[0][1].commandId;
  assert.match(String(id), /^[0-9a-f-]{36}$/);
  assert.deepEqual(sent.slice(1), [["cancel_command", { commandId: id }]]);

  await assert.rejects(executeTool(call("read_file", { path: "a" }), { signal: controller.signal }));
});

test("native refusals and envelope failures become failed results unchanged", async () => {
  fakeNative({
    read_file: () => ({ success: false, data: null, error: "Failed to read file a: No such file" }),
    write_file: () => ({ success: false, data: null, error: "" }),
    git_commit: () => ({ success: false, data: null, error: "nothing to commit", stop_failure: { kind: "git" } }),
  });
  assert.deepEqual(await executeTool(call("git_push"), { workspacePath: W }), { success: false, error: NOT_CONNECTED });
  assert.deepEqual(await executeTool(call("read_file", { path: "a" }), { workspacePath: W }), {
    success: false,
    error: "Failed to read file a: No such file",
  });
  assert.deepEqual(await executeTool(call("write_file", { path: "a", content: "" })), { success: false, error: "Failed to write file" });
  assert.deepEqual(await executeTool(call("git_commit", { message: "m" })), {
    success: false,
    error: "nothing to commit",
    stopFailure: { kind: "git" },
  });
  // Engine modules that are not registered answer the runtime's refusal.
  for (const name of ["web_fetch", "web_search", "generate_image", "list_generation_endpoints"]) {
    assert.deepEqual(await executeTool(call(name, { url: "https://x", query: "q", prompt: "p", path: "a.png" })), {
      success: false,
      error: NOT_CONNECTED,
    }, name);
  }
});

test("read_file windows the file it read", async () => {
  fakeNative({ read_file: envelope("l1\nl2\nl3\n") });
  const result = await executeTool(call("read_file", { path: "a", start_line: 2, line_count: 1 }), { workspacePath: W });
  assert.deepEqual((result.result as { rows: unknown }).rows, [{ line: 2, column: 1, text: "l2" }]);
});

test("refactoring batches report their status and keep the report", async () => {
  const reports: Record<string, unknown> = { batch_replace: { status: "committed", changed: ["a"] }, apply_rename: { status: "rolled_back", error: "冲突" } };
  const sent = fakeNative({
    refactor_operation: (a) => {
      const op = (a.request as Record<string, unknown>).operation as string;
      return reports[op] ?? { op };
    },
  });
  const edits = [{ path: "a", old_text: "x", new_text: "y" }];
  assert.deepEqual(await executeTool(call("batch_replace", { edits, label: "l" }), { workspacePath: W }), {
    success: true,
    result: reports.batch_replace,
  });
  assert.match(String(sent[0][1].operationId), /^op-[0-9a-f-]{36}$/);
  assert.deepEqual(sent[0][1].request, { operation: "batch_replace", edits, label: "l" });
  const rename = await executeTool(call("rename_symbol", { old_name: "a", new_name: "b", dry_run: false, preview_id: "pv" }), { workspacePath: W });
  assert.deepEqual(rename, { success: false, error: "冲突", result: reports.apply_rename });
  assert.deepEqual(sent.slice(1).map(([, a]) => (a.request as Record<string, unknown>).operation), ["rename_targets", "apply_rename"]);
  const preview = await executeTool(call("rename_symbol", { old_name: "a", new_name: "b", dry_run: true }), { workspacePath: W });
  assert.deepEqual(preview, { success: true, result: { op: "rename_preview" } });
});

test("skills honour the settings switches", async () => {
  const settings = (value: unknown) => ({ persistent_kv_get: () => JSON.stringify(value), list_project_skills: () => [{ name: "p" }], read_project_skill: () => "doc" });
  let sent = fakeNative(settings({ skillsEnabled: false }));
  assert.deepEqual(await executeTool(call("list_skills"), { workspacePath: W }), { success: false, error: "Skills 已在设置中关闭" });
  assert.equal(sent.some(([c]) => c === "list_project_skills"), false);

  sent = fakeNative(settings({ userSkills: [{ name: "u", instructions: "do u", enabled: true }, { name: "off", enabled: false }] }));
  assert.deepEqual((await executeTool(call("list_skills"), { workspacePath: W })).result, [
    { name: "u", description: "用户自定义 Skill", source: "user" },
    { name: "p" },
  ]);
  assert.deepEqual(await executeTool(call("read_skill", { name: "u" })), { success: true, result: "do u" });
  assert.deepEqual(await executeTool(call("read_skill", { name: "p" })), { success: true, result: "doc" });

  fakeNative(settings({ autoDiscoverSkills: false }));
  assert.deepEqual(await executeTool(call("read_skill", { name: "p" })), { success: false, error: "Skill 不存在或项目 Skill 自动发现已关闭：p" });
  assert.deepEqual(await executeTool(call("read_skill_resource", { name: "p", resource: "r" })), { success: false, error: "项目 Skill 自动发现已关闭" });
  assert.deepEqual((await executeTool(call("list_skills"))).result, []);
});

test("language servers come from the agent settings", async () => {
  const sent = fakeNative({
    persistent_kv_get: () =>
      JSON.stringify({ languageServers: [{ id: "ra", name: " rust ", command: "rust-analyzer", args: "--log x", extensions: [".RS"], enabled: true }] }),
    lsp_definition: () => [{ path: "a.rs", line: 1 }],
  });
  const result = await executeTool(call("language_definition", { path: "src/a.rs", line: 3 }), { workspacePath: W });
  assert.equal(result.success, true);
  assert.deepEqual(sent[1], [
    "lsp_definition",
    { request: { server_id: "ra", name: "rust", command: "rust-analyzer", args: ["--log", "x"], path: "src/a.rs", line: 3, column: 1, workspace_path: W, include_declaration: true, max_results: 100 } },
  ]);
});

test("a cache of the same workspace executes the call, after clearing for changes", async () => {
  const log: string[] = [];
  const cache: ToolResultCacheLike = {
    matchesWorkspace: (w) => w === W,
    clear: () => log.push("clear"),
    execute: async (c, _signal, run) => {
      log.push(`execute ${c.name}`);
      return run();
    },
  };
  fakeNative({ read_file: envelope("x"), write_file: envelope(null) });
  await executeTool(call("read_file", { path: "a" }), { workspacePath: W, toolResultCache: cache });
  await executeTool(call("write_file", { path: "a", content: "" }), { workspacePath: W, toolResultCache: cache });
  await executeTool(call("read_file", { path: "a" }), { workspacePath: "/other", toolResultCache: cache });
  assert.deepEqual(log, ["execute read_file", "clear", "execute write_file"]);
});

test("registered engine services are used", async () => {
  fakeNative({});
  setToolServices({
    webFetch: async (url, max) => ({ url, title: "t", text: "x", truncated: false, max }),
    webSearch: async () => {
      throw new Error("搜索服务未配置");
    },
  });
  assert.deepEqual(await executeTool(call("web_fetch", { url: "https://e.x" })), {
    success: true,
    result: { url: "https://e.x", title: "t", text: "x", truncated: false, max: undefined },
  });
  assert.deepEqual(await executeTool(call("web_search", { query: "q" })), { success: false, error: "搜索服务未配置" });
});
