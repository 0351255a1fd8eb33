import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import type { DiagnosticItem } from "../symbols/languageServers";
import { fetchFileDiagnostics, languageServerForPath, serverExtensions } from "../symbols/languageServers";
import { collectEditDiagnostics, editTargetPath, formatEditDiagnostics } from "./editDiagnostics";

afterEach(() => setInvokeBackend(undefined));

const ts = { id: "ts", name: "tsserver", command: "tsls", args: "--stdio", extensions: "ts, .TSX;js", enabled: true };
const off = { id: "py", name: "py", command: "pyls", extensions: ".py", enabled: false };

test("which edited file a call names, and which server covers it", () => {
  const targets: [string, Record<string, unknown>, string][] = [
    ["write_file", { path: " src/a.ts " }, "src/a.ts"],
    ["replace_text", { path: "  ", file_path: "b.ts" }, "b.ts"],
    ["git_discard_file", { paths: " c.ts " }, "c.ts"],
    ["delete_file", { paths: "c.ts" }, ""],
    ["write_file", {}, ""],
  ];
  for (const [tool, args, want] of targets) assert.equal(editTargetPath(tool, args), want, JSON.stringify(args));
  assert.deepEqual(serverExtensions("ts, .TSX;js  bad.ext! " + "x".repeat(21)), [".ts", ".tsx", ".js"]);
  assert.equal(languageServerForPath([off, ts], "SRC/A.TSX"), ts);
  assert.equal(languageServerForPath([off, ts], "a.py"), undefined);
  assert.equal(languageServerForPath([{ ...ts, command: " " }], "a.ts"), undefined);
});

test("collecting: at most four matching files, each once, failures give nothing", async () => {
  const asked: string[] = [];
  const fetch = async (_server: unknown, options: { path: string; waitMs?: number }) => {
    asked.push(`${options.path}@${options.waitMs}`);
    if (options.path === "bad.ts") throw new Error("server died");
    return [{ file: options.path, line: 1, column: 2, severity: "error", message: "m", server_name: "tsserver" }];
  };
  const settings = () => ({ autoVerifyAfterEdits: true, languageServers: [ts] });
  const paths = ["a.ts", "a.md", " a.ts ", "bad.ts", "b.ts", "c.py", "d.ts", "e.ts", ""];
  const items = await collectEditDiagnostics(paths, "/w", { settings, fetch });
  assert.deepEqual(asked, ["a.ts@4000", "bad.ts@4000", "b.ts@4000", "d.ts@4000"]);
  assert.deepEqual(items.map((i) => i.file), ["a.ts", "b.ts", "d.ts"]);
  asked.length = 0;
  assert.deepEqual(await collectEditDiagnostics(paths, "/w", { settings: () => ({ autoVerifyAfterEdits: false, languageServers: [ts] }), fetch }), []);
  assert.deepEqual(await collectEditDiagnostics(paths, "/w", { settings: () => ({ languageServers: [] }), fetch }), []);
  assert.deepEqual(asked, []);
});

test("the native request of one file's diagnostics", async () => {
  const sent: unknown[] = [];
  setInvokeBackend(async (command, args) => {
    sent.push([command, args]);
    return [{ file: "a.ts", line: 3, column: 1, severity: "warning", code: 6133, message: "unused", server_name: "tsserver" }];
  });
  const items = await fetchFileDiagnostics({ ...ts, args: '--stdio "--log file"' }, { path: "a.ts", workspacePath: "/w" });
  assert.deepEqual(sent, [[
    "lsp_diagnostics",
    { request: { server_id: "ts", name: "tsserver", command: "tsls", args: ["--stdio", "--log file"], path: "a.ts", workspace_path: "/w", wait_ms: 4000 } },
  ]]);
  assert.deepEqual(items, [{ file: "a.ts", line: 3, column: 1, severity: "warning", code: "6133", message: "unused", server_name: "tsserver" }]);
});

test("formatting: errors first, 30 shown, the rest counted", () => {
  assert.equal(formatEditDiagnostics([]), "");
  const item = (severity: string, n: number, extra: Partial<DiagnosticItem> = {}): DiagnosticItem => ({
    file: "a.ts", line: n, column: 1, severity, message: `m${n}`, server_name: "ts", ...extra,
  });
  const items = [
    ...Array.from({ length: 40 }, (_, i) => item("warning", i)),
    item("error", 100, { code: "TS2322" }),
    item("hint", 200),
    item("error", 101, { message: `a\n\n  b ${"x".repeat(300)}` }),
    item("error", 102),
    item("warning", 41),
    item("warning", 42),
  ];
  const text = formatEditDiagnostics(items);
  const lines = text.split("\n");
  assert.equal(lines[0], "<edit_diagnostics>");
  assert.equal(lines[1], "语言服务器对刚改动文件的诊断：3 个错误、42 个警告。这是语言服务器的实时诊断，请据此修正；仍需在完成后运行真实检查命令确认。");
  assert.equal(lines[2], "- a.ts:100:1 错误 [TS2322] m100（ts）");
  assert.equal(lines[3], `- a.ts:101:1 错误 a b ${"x".repeat(236)}…（ts）`);
  assert.equal(lines[4], "- a.ts:102:1 错误 m102（ts）");
  assert.equal(lines[5], "- a.ts:0:1 警告 m0（ts）");
  assert.equal(lines.length, 2 + 30 + 2);
  assert.equal(lines[32], "（另有 16 条诊断已省略）");
  assert.equal(lines[33], "</edit_diagnostics>");
  assert.equal(formatEditDiagnostics([item("info", 1)]).split("\n")[2], "- a.ts:1:1 提示 m1（ts）");
});
