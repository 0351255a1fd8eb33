import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";
import { BRIDGE_NAMESPACE_GLOBAL } from "../native/desktopBridge";
import {
  buildPortableSession,
  exportSessionMarkdown,
  exportSessionPortable,
  importSessionFile,
  parsePortableSession,
  proposedSessionFileName,
  utf8ByteLength,
} from "./sessionFiles";

const globals = globalThis as Record<string, unknown>;
afterEach(() => {
  delete globals[BRIDGE_NAMESPACE_GLOBAL];
  delete globals.__QUELVARIN_HEADLESS__;
});

const SESSION = { title: "修登录", model: "gpt-4.1", sourceWorkspace: "/w", time: 1, meta: {}, lastVerification: null, messages: [{ t: "user", text: "你好" }] };

describe("portable session content", () => {
  test("the export is pretty-printed with the format, version and time", () => {
    const text = buildPortableSession(SESSION, new Date("2026-12-16T08:00:00.000Z"));
    assert.equal(text, JSON.stringify({ format: "quelvarin-session", version: 1, exportedAt: "2026-12-16T08:00:00.000Z", session: SESSION }, null, 2));
    assert.deepEqual(parsePortableSession(text), SESSION);
    const big = { ...SESSION, messages: [{ t: "user", text: "长".repeat(1_400_000) }] };
    assert.throws(() => buildPortableSession(big), /^Error: 结构化会话超过 4 MB 本地迁移上限$/);
  });

  test("imports are refused in order", () => {
    const wrap = (session: unknown, extra: object = {}) => JSON.stringify({ format: "quelvarin-session", version: 1, ...extra, session });
    const cases: Array<[string, string]> = [
      ["x".repeat(4_194_305), "结构化会话超过 4 MB 本地迁移上限"],
      ["{", "结构化会话不是有效 JSON"],
      ["[]", "结构化会话格式无效"],
      ["null", "结构化会话格式无效"],
      [JSON.stringify({ format: "Quelvarin-Session", version: 1, session: {} }), "不支持的 Quelvarin 会话格式或版本"],
      [JSON.stringify({ format: "quelvarin-session", version: "1", session: {} }), "不支持的 Quelvarin 会话格式或版本"],
      [JSON.stringify({ format: "quelvarin-session", version: 1 }), "结构化会话缺少会话数据"],
      [wrap({ messages: {} }), "结构化会话消息无效或超过 500 条上限"],
      [wrap({ messages: Array.from({ length: 501 }, () => ({ t: "user", text: "x" })) }), "结构化会话消息无效或超过 500 条上限"],
      [wrap({ messages: [null, 3, { text: "无类型" }, { t: " " }] }), "结构化会话没有可恢复的消息"],
    ];
    for (const [text, message] of cases) assert.throws(() => parsePortableSession(text), { message }, message);
    assert.deepEqual(parsePortableSession(wrap({ title: "t", messages: [null, { t: "user", text: "留下" }] })).messages, [{ t: "user", text: "留下" }]);
  });

  test("UTF-8 sizes count every character as the file will", () => {
    for (const text of ["", "abc", "é", "长", "🚀", "a长🚀é"]) assert.equal(utf8ByteLength(text), Buffer.byteLength(text, "utf8"), text);
  });

  test("file names replace what a file system refuses and fall back when empty", () => {
    const cases: Array<[unknown, "portable" | "markdown", string]> = [
      ["修复 <登录>: a/b\\c|d?e*f\"g", "markdown", "修复 _登录__ a_b_c_d_e_f_g.md"],
      ["  标题\t换行\n ", "portable", "标题_换行_.quelvarin-session.json"],
      ["", "markdown", "Quelvarin-会话.md"],
      ["   ", "portable", "Quelvarin-会话.quelvarin-session.json"],
      [undefined, "markdown", "Quelvarin-会话.md"],
      ["长".repeat(100), "markdown", "长".repeat(80) + ".md"],
    ];
    for (const [title, kind, name] of cases) assert.equal(proposedSessionFileName(title, kind), name, String(title));
  });
});

describe("the desktop calls", () => {
  test("outside the desktop every export and import is refused", async () => {
    await assert.rejects(exportSessionPortable("/x.quelvarin-session.json", SESSION), { message: "结构化会话导出仅在 Quelvarin 桌面版中可用" });
    await assert.rejects(exportSessionMarkdown("/x.md", "# x"), { message: "会话导出仅在 Quelvarin 桌面版中可用" });
    globals[BRIDGE_NAMESPACE_GLOBAL] = { core: { invoke: async () => null } };
    globals.__QUELVARIN_HEADLESS__ = true;
    await assert.rejects(importSessionFile("/x.md"), { message: "会话导入仅在 Quelvarin 桌面版中可用" });
  });

  test("on the desktop the commands receive the content and imports are parsed", async () => {
    const calls: Array<[string, unknown]> = [];
    const files: Record<string, string> = {};
    globals[BRIDGE_NAMESPACE_GLOBAL] = {
      core: {
        invoke: async (command: string, args: { path: string; content?: string }) => {
          calls.push([command, args.path]);
          if (command === "read_session_file") return files[args.path];
          files[args.path] = args.content!;
          return null;
        },
      },
    };
    await exportSessionPortable("/s.quelvarin-session.json", SESSION);
    await exportSessionMarkdown("/s.md", "# 修登录");
    assert.deepEqual(await importSessionFile("/s.quelvarin-session.json"), { kind: "portable", session: SESSION });
    assert.deepEqual(await importSessionFile("/s.md"), { kind: "markdown", text: "# 修登录" });
    assert.deepEqual(calls.map((c) => c[0]), ["export_session_portable", "export_session_markdown", "read_session_file", "read_session_file"]);
  });
});
