// The file tools through the script runtime's router (qv-route) and the binary-write
// entry of the program, compared as whole reply lines.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { probe, quelvarin, runProgram, scratch, isolatedEnv } from "./helpers.mjs";

const QV_ROUTE = process.env.QV_ROUTE;
if (!QV_ROUTE) throw new Error("QV_ROUTE must name the qv-route driver");

// Sends each [name, args] line and answers the parsed replies.
function route(lines, options = []) {
  const input = lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
  const res = runProgram(QV_ROUTE, options, { input, env: isolatedEnv() });
  assert.equal(res.status, 0, res.stderr);
  return res.stdout.trim().split("\n").map((l) => JSON.parse(l));
}

test("router refusals and argument checks", () => {
  const ws = scratch();
  const cases = [
    { opts: [], line: ["read_file", {}], reply: { error: "未授权任务工作区，拒绝文件访问" } },
    { opts: ["--ws", ws], line: ["read_file", {}], reply: { error: "命令参数 path 必须是字符串" } },
    { opts: ["--ws", ws], line: ["read_file", [1]], reply: { error: "命令参数必须是对象" } },
    { opts: ["--ws", ws], line: ["no_such_command", [1]], reply: { error: "命令参数必须是对象" } },
    { opts: ["--ws", ws], line: ["no_such_command", {}], reply: { error: "原生运行时尚未接入该命令" } },
    { opts: ["--ws", ws], line: ["git_push", {}], reply: { error: "原生运行时尚未接入该命令" } },
    { opts: ["--ws", ws], line: ["read_file", "{"], reply: { error: "命令参数不是有效 JSON" } },
    { opts: [], line: ["write_file", {}], reply: { error: "当前原生运行只读，未授权写入" } },
    { opts: ["--ws", ws], line: ["write_file", { path: "a", content: "x" }], reply: { error: "当前原生运行只读，未授权写入" } },
    { opts: ["--ws", ws, "--expired"], line: ["get_runtime_environment", {}], reply: { error: "运行已停止，拒绝新命令" } },
    { opts: ["--ws", ws, "--cancelled", "--cleanup"], line: ["read_file", { path: "x" }], reply: { error: "运行已停止，拒绝新命令" } },
    { opts: ["--ws", ws], line: ["search_files", { workspacePath: "", maxResults: 2.5, query: "" }], reply: { error: "maxResults 必须是非负整数" } },
    {
      opts: [],
      line: ["get_runtime_environment", {}],
      reply: { value: { architecture: process.arch === "arm64" ? "aarch64" : "x86_64", command_arguments: "structured_argv", os: "linux", path_separator: "/", shell_assumed: false } },
    },
  ];
  for (const c of cases) assert.deepEqual(route([c.line], c.opts), [c.reply], JSON.stringify(c));
});

test("file commands end to end", () => {
  const ws = scratch();
  const lines = 150;
  fs.writeFileSync(path.join(ws, "many.txt"), Array.from({ length: lines }, (_, i) => `hit ${i}`).join("\n") + "\n");
  fs.writeFileSync(path.join(ws, "t.txt"), "x x x");
  fs.writeFileSync(path.join(ws, "target.txt"), "keep");
  fs.symlinkSync("target.txt", path.join(ws, "link"));
  const replies = route(
    [
      ["write_file", { path: "a/b/c.txt", content: "hello" }],
      ["read_file", { path: "a/b/c.txt" }],
      ["read_file", { path: "missing.txt" }],
      ["search_content", { pattern: "hit" }],
      ["search_content", { pattern: "foo(?=bar)" }],
      ["replace_text", { path: "t.txt", oldText: "x", newText: "y" }],
      ["replace_text", { path: "t.txt", oldText: "x", newText: "y", replaceAll: true }],
      ["delete_file", { path: "link" }],
      ["path_exists", { path: "target.txt" }],
      ["path_exists", { path: "../outside.txt" }],
      ["get_cwd", {}],
    ],
    ["--ws", ws, "--write"],
  );
  const values = replies.map((r) => r.value);
  assert.deepEqual(values[0], { success: true, data: null, error: null });
  assert.deepEqual(values[1], { success: true, data: "hello", error: null });
  assert.equal(values[2].success, false);
  assert.match(values[2].error, /^路径不存在或无法访问/);
  assert.equal(values[3].data.length, 100);
  assert.equal(values[3].search_summary.total_matches, 150);
  assert.equal(values[3].search_summary.omitted_matches, 50);
  assert.equal(values[4].success, false);
  assert.match(values[4].error, /^正则表达式无效: /);
  assert.deepEqual(values[5], { success: false, data: null, error: "old_text 出现 3 次；请提供更精确的上下文，或明确设置 replace_all=true" });
  assert.deepEqual(values[6], { success: true, data: 3, error: null });
  assert.equal(fs.readFileSync(path.join(ws, "t.txt"), "utf8"), "y y y");
  assert.deepEqual(values[7], { success: true, data: null, error: null });
  assert.equal(fs.existsSync(path.join(ws, "link")), false);
  assert.equal(fs.readFileSync(path.join(ws, "target.txt"), "utf8"), "keep");
  assert.deepEqual(values[8], { success: true, data: true, error: null });
  assert.deepEqual(values[9], { success: false, data: null, error: "拒绝访问工作区外的路径" });
  assert.deepEqual(values[10], { success: true, data: ws, error: null });
});

test("binary-write entry", () => {
  const ws = scratch();
  const sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const cases = [
    {
      args: ["binary-write", "--workspace", ws, "--allow-write"],
      input: '{"path":"a/b.bin","content_base64":"YWJj"}',
      status: 0,
      line: `{"data":{"bytes":3,"fingerprint":"sha256:${sha}","path":"a/b.bin","sha256":"${sha}"},"success":true}`,
    },
    {
      args: ["binary-write", "--allow-write", "--workspace", ws],
      input: undefined,
      status: 2,
      line: '{"error":"二进制写入必须明确指定 --workspace <绝对目录> --allow-write","success":false}',
    },
    {
      args: ["binary-write", "--workspace", ws],
      input: undefined,
      status: 2,
      line: '{"error":"二进制写入必须明确指定 --workspace <绝对目录> --allow-write","success":false}',
    },
    {
      args: ["binary-write", "--workspace", "rel", "--allow-write"],
      input: undefined,
      status: 2,
      line: '{"error":"二进制写入需要绝对工作区目录","success":false}',
    },
    {
      args: ["binary-write", "--workspace", ws, "--allow-write"],
      input: '{"path":"x.bin","content_base64":"YWJj","mode":"w"}',
      status: 2,
      line: '{"error":"二进制写入请求无效，未写入文件","success":false}',
    },
    {
      args: ["binary-write", "--workspace", ws, "--allow-write"],
      input: '{"path":"x.bin","path":"y.bin","content_base64":"YWJj"}',
      status: 2,
      line: '{"error":"二进制写入请求无效，未写入文件","success":false}',
    },
    {
      args: ["binary-write", "--workspace", ws, "--allow-write"],
      input: '{"path":"a/b.bin","content_base64":"eHl6","create_only":true}',
      status: 2,
      line: '{"error":"生成目标已存在，不覆盖已有文件","success":false}',
    },
  ];
  // Argument refusals never read standard input, so those cases send none: a write
  // into the closed pipe would fail the test, not the program.
  for (const c of cases) {
    const res = quelvarin(c.args, c.input === undefined ? {} : { input: c.input });
    assert.equal(res.stdout, c.line + "\n", JSON.stringify(c.args));
    assert.equal(res.status, c.status);
  }
  assert.equal(fs.readFileSync(path.join(ws, "a/b.bin"), "utf8"), "abc");
  assert.equal(fs.existsSync(path.join(ws, "x.bin")), false);
});

test("the engine's file client through the embedded interpreter", () => {
  const ws = scratch();
  fs.writeFileSync(path.join(ws, "a.txt"), "alpha\nbeta\n");
  const driver = path.join(scratch(), "driver.js");
  fs.writeFileSync(
    driver,
    `(async () => {
      const out = [];
      const attempt = async (f) => { try { out.push({ value: await f() }); } catch (e) { out.push({ error: e.message }); } };
      await attempt(() => invoke("read_file"));
      await attempt(() => QuelvarinCore.readFile("a.txt"));
      await attempt(() => QuelvarinCore.searchContent("^b"));
      await attempt(() => QuelvarinCore.pathExists("nope.txt"));
      await attempt(() => QuelvarinCore.readFile("../outside.txt"));
      await attempt(() => QuelvarinCore.writeFile("b.txt", "x"));
      return JSON.stringify(out);
    })()`,
  );
  const withWs = probe(["script", driver, "--ws", ws]);
  assert.equal(withWs.status, 0, withWs.stderr);
  assert.deepEqual(JSON.parse(withWs.stdout), [
    { error: "命令参数 path 必须是字符串" },
    { value: "alpha\nbeta\n" },
    { value: [{ path: "a.txt", line: 2, text: "beta", omitted_chars: 0 }] },
    { value: false },
    { error: "拒绝访问工作区外的路径" },
    { error: "当前原生运行只读，未授权写入" },
  ]);
  const without = probe(["script", driver]);
  assert.equal(JSON.parse(without.stdout)[0].error, "未授权任务工作区，拒绝文件访问");
  assert.equal(fs.existsSync(path.join(ws, "b.txt")), false);
});
