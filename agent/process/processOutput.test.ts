import assert from "node:assert/strict";
import { test } from "node:test";
import { fingerprint, processOutputDelta, validateProcessOutputCursor } from "./processOutput";

test("fingerprints are FNV-1a over UTF-16 code units", () => {
  assert.equal(fingerprint(""), "v1:0:811c9dc5");
  assert.equal(fingerprint("a"), "v1:1:e40c292c");
  // One astral character is two code units.
  assert.match(fingerprint("😀"), /^v1:2:[0-9a-f]{8}$/);
});

test("cursors are checked before anything else", () => {
  const ok = { stdoutLength: 3, stderrLength: 0, stdoutFingerprint: fingerprint("abc"), stderrFingerprint: fingerprint("") };
  assert.doesNotThrow(() => validateProcessOutputCursor(undefined));
  assert.doesNotThrow(() => validateProcessOutputCursor(ok));
  const cases: [Record<string, unknown>, string][] = [
    [{ ...ok, stdoutLength: 524289 }, "stdout_length 必须为0–524288的整数"],
    [{ ...ok, stderrLength: -1 }, "stderr_length 必须为0–524288的整数"],
    [{ ...ok, stdoutLength: 1.5 }, "stdout_length 必须为0–524288的整数"],
    [{ ...ok, stdoutFingerprint: "v1:4:00000000" }, "stdout_fingerprint 必须与上次返回的长度和指纹一致"],
    [{ ...ok, stderrFingerprint: "v1:0:ABCDEF12" }, "stderr_fingerprint 必须与上次返回的长度和指纹一致"],
    [{ ...ok, stdoutFingerprint: 7 }, "stdout_fingerprint 必须与上次返回的长度和指纹一致"],
  ];
  for (const [cursor, message] of cases) {
    assert.throws(() => validateProcessOutputCursor(cursor as never), { message });
  }
});

test("deltas append, and a dropped prefix resets", () => {
  const first = processOutputDelta({ stdout: "abc", stderr: "" }, undefined);
  assert.deepEqual(first, {
    stdout: "abc",
    stderr: "",
    reset: false,
    truncated: false,
    cursor: { stdoutLength: 3, stderrLength: 0, stdoutFingerprint: fingerprint("abc"), stderrFingerprint: fingerprint("") },
  });
  const grown = processOutputDelta({ stdout: "abcdef", stderr: "e" }, first.cursor);
  assert.equal(grown.stdout, "def");
  assert.equal(grown.stderr, "e");
  assert.equal(grown.reset, false);
  // The native buffer dropped "ab": the old prefix no longer matches.
  const dropped = processOutputDelta({ stdout: "cdefgh", stderr: "e" }, grown.cursor);
  assert.deepEqual([dropped.stdout, dropped.stderr, dropped.reset, dropped.truncated], ["cdefgh", "e", true, true]);
  const shrunk = processOutputDelta({ stdout: "ab", stderr: "" }, first.cursor);
  assert.equal(shrunk.reset, true);
  const unprinted = processOutputDelta({ stdout: "abcd", stderr: "" }, { stdoutLength: 3, stderrLength: 0 });
  assert.equal(unprinted.reset, true);
});
