import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import * as fs from "./fs";
import TEXT_EXTENSIONS from "./textExtensions.json";

afterEach(() => setInvokeBackend(undefined));

// A fake native side that records calls and answers one envelope per command.
function answer(envelopes: Record<string, unknown>): Array<[string, unknown]> {
  const calls: Array<[string, unknown]> = [];
  setInvokeBackend(async (command, args) => {
    calls.push([command, args]);
    return envelopes[command];
  });
  return calls;
}

const ok = (data: unknown) => ({ success: true, data, error: null });
const bad = (error: string | null) => ({ success: false, data: null, error });

test("sends the listed arguments and unwraps successful envelopes", async () => {
  const summary = { total_matches: 1, note: "n" };
  const calls = answer({
    read_file: ok("text"),
    path_exists: ok(false),
    replace_text: ok(3),
    search_content: { ...ok([{ path: "a", line: 1, text: "x", omitted_chars: 0 }]), search_summary: summary },
    write_binary_file: ok({ path: "a.bin", bytes: 3, sha256: "h", fingerprint: "sha256:h" }),
    get_cwd: ok("/w"),
  });
  assert.equal(await fs.readFile("a.txt", "/w"), "text");
  assert.equal(await fs.pathExists("a"), false);
  assert.equal(await fs.replaceText("a", "x", "y"), 3);
  const report = await fs.searchContentReport("x");
  assert.equal(report.note, "n");
  assert.equal(report.items.length, 1);
  await fs.writeBinaryFile("a.bin", "YWJj");
  await fs.writeBinaryFile("a.bin", "YWJj", undefined, true);
  assert.equal(await fs.getCwd(), "/w");
  assert.deepEqual(calls, [
    ["read_file", { path: "a.txt", workspacePath: "/w" }],
    ["path_exists", { path: "a", workspacePath: undefined }],
    ["replace_text", { path: "a", oldText: "x", newText: "y", replaceAll: false, workspacePath: undefined }],
    ["search_content", { pattern: "x", path: ".", maxResults: 100, workspacePath: undefined }],
    ["write_binary_file", { path: "a.bin", contentBase64: "YWJj", workspacePath: undefined }],
    ["write_binary_file", { path: "a.bin", contentBase64: "YWJj", workspacePath: undefined, createOnly: true }],
    ["get_cwd", { workspacePath: undefined }],
  ]);
});

test("throws the envelope's message, or the fallback when it has none", async () => {
  answer({ read_file: bad("拒绝访问工作区外的路径"), write_file: bad(null), get_cwd: ok(""), search_content: ok([]) });
  await assert.rejects(fs.readFile("../x"), /^Error: 拒绝访问工作区外的路径$/);
  await assert.rejects(fs.writeFile("a", "b"), /^Error: Failed to write file$/);
  await assert.rejects(fs.getCwd(), /^Error: Failed to get current directory$/);
  const report = await fs.searchContentReport("x");
  assert.equal(report.summary, null);
  assert.equal(report.note, fs.MISSING_SUMMARY_NOTE);
});

test("carries the shared text-extension list", () => {
  assert.equal(TEXT_EXTENSIONS.length, 57);
  assert.equal(TEXT_EXTENSIONS[0], "txt");
  assert.equal(TEXT_EXTENSIONS[56], "proto");
});
