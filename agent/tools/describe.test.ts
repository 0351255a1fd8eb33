import assert from "node:assert/strict";
import { test } from "node:test";
import { describeTool } from "./describe";

test("describeTool summarises calls for the user", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    ["web_fetch", { url: "https://example.com/a?b=1" }, "抓取网页 example.com"],
    ["web_fetch", { url: "not a url" }, "抓取网页 无效地址"],
    ["dispatch_subagents", { tasks: [{}, {}] }, "分发只读子任务（2项）"],
    ["dispatch_subagents", { tasks: "x" }, "分发只读子任务（0项）"],
    ["write_binary_file", { path: "a.png" }, "写入二进制文件 a.png（base64解码，上限32MiB）"],
    ["read_file", {}, "读取文件 "],
    ["language_definition", { path: "a.ts" }, "语义查找定义 a.ts:?"],
    ["language_references", { path: "a.ts", line: 3 }, "语义查找引用 a.ts:3"],
    ["rename_symbol", { dry_run: true, old_name: "a", new_name: "b" }, "预览重命名 a → b"],
    ["rename_symbol", { old_name: "a", new_name: "b" }, "执行重命名 a → b"],
    ["git_commit", {}, "提交变更：未填写说明"],
    ["git_commit", { message: "fix" }, "提交变更：fix"],
    ["exec_command", { cmd: "npm" }, "执行命令 npm"],
    ["exec_command", { cmd: "npm", args: ["run", "test"] }, "执行命令 npm run test"],
    ["resize_process", { process_id: "p1", rows: 24 }, "调整 PTY p1 为 ?×24"],
    ["start_process", { cmd: "bash", pty: true }, "启动 PTY 终端 bash"],
    ["generate_asset_batch", { items: [{}, {}, {}] }, "付费批量生成 3 项素材"],
    ["web_search", { query: "x".repeat(59) + "😀" }, `联网搜索「${"x".repeat(59)}」`],
    ["mcp_get_prompt", { server_id: "s", prompt_name: "p" }, "展开 MCP 提示词 s/p"],
    ["foo", {}, "未知工具 foo"],
  ];
  for (const [name, args, expected] of cases) assert.equal(describeTool({ name, arguments: args }), expected, name);
});

test("web_fetch hosts are read the same without a URL parser", () => {
  const saved = globalThis.URL;
  const urls = ["https://Example.COM:8443/a?b", "http://user:pw@h.example/x", "https://[::1]:3000/", "HTTPS://A.b", "nope", "https://"];
  const withParser = urls.map((url) => describeTool({ name: "web_fetch", arguments: { url } }));
  try {
    (globalThis as { URL?: unknown }).URL = undefined;
    assert.deepEqual(urls.map((url) => describeTool({ name: "web_fetch", arguments: { url } })), withParser);
  } finally {
    globalThis.URL = saved;
  }
});
