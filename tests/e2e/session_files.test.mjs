// The session-file commands through the program's command catalogue, as the desktop page
// calls them: the file kinds, the checks and their messages, and that a failed export
// leaves the previous file whole.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { QV_PROBE, probe, scratch } from "./helpers.mjs";

function call(command, args, extra = []) {
  const res = probe(["session-files", command, ...extra], { input: JSON.stringify(args) });
  const line = res.stdout.trim();
  return line.startsWith("ERR:") ? { error: line.slice(4) } : { value: JSON.parse(line) };
}

test("exports and imports round-trip and every check answers its message", () => {
  const dir = scratch();
  const md = path.join(dir, "chat.MD");
  const portable = path.join(dir, "s.QUELVARIN-SESSION.json");
  const content = JSON.stringify({ format: "quelvarin-session", version: 1, session: { title: "t", messages: [] } }, null, 2);
  fs.writeFileSync(path.join(dir, "nul.md"), Buffer.from("a\0b"));
  fs.writeFileSync(path.join(dir, "nul.quelvarin-session.json"), Buffer.from("{\0}"));
  const cases = [
    ["export_session_markdown", { path: md, content: "# 会话\n" }, { value: null }],
    ["read_session_markdown", { path: md }, { value: "# 会话\n" }],
    ["read_session_file", { path: md }, { value: "# 会话\n" }],
    ["export_session_portable", { path: portable, content }, { value: null }],
    ["read_session_file", { path: portable }, { value: content }],
    ["export_session_markdown", { path: "chat.md", content: "x" }, { error: "导出路径必须是绝对路径" }],
    ["export_session_markdown", { path: path.join(dir, "chat.markdown"), content: "x" }, { error: "会话只能导出为 Markdown (.md) 文件" }],
    ["export_session_portable", { path: portable, content: '{"format":"quelvarin-session","version":2}' }, { error: "不支持的 Quelvarin 会话格式或版本" }],
    ["export_session_portable", { path: portable, content: "not json" }, { error: "结构化会话不是有效 JSON" }],
    ["read_session_file", { path: path.join(dir, "notes.txt") }, { error: "只能导入 Markdown 或 .quelvarin-session.json 会话文件" }],
    ["read_session_file", { path: path.join(dir, "nul.md") }, { error: "会话文件包含不支持的二进制内容" }],
    ["read_session_file", { path: path.join(dir, "nul.quelvarin-session.json") }, { value: "{\0}" }],
    ["read_session_markdown", { path: 3 }, { error: "命令参数 path 必须是字符串" }],
  ];
  for (const [command, args, expected] of cases) assert.deepEqual(call(command, args), expected, `${command} ${JSON.stringify(args)}`);
  // The portable export keeps the text exactly as given.
  assert.equal(fs.readFileSync(portable, "utf8"), content);
  // A script run's router does not offer them.
  assert.deepEqual(call("read_session_file", { path: md }, ["--script"]), { error: "原生运行时尚未接入该命令" });
});

test("an export that cannot be written completely leaves the old file as it was", () => {
  const dir = scratch();
  const target = path.join(dir, "chat.md");
  fs.writeFileSync(target, "old export\n");
  const args = JSON.stringify({ path: target, content: "新".repeat(200_000) });
  // A file-size limit makes the write fail part-way, as a full disk would.
  const res = spawnSync("/bin/sh", ["-c", 'trap "" XFSZ; ulimit -f 64; exec "$0" session-files export_session_markdown', QV_PROBE], {
    input: args,
    encoding: "utf8",
  });
  assert.equal(res.stdout.trim(), "ERR:写入会话导出失败: File too large");
  assert.equal(fs.readFileSync(target, "utf8"), "old export\n");
  assert.deepEqual(fs.readdirSync(dir), ["chat.md"]);
});
