import assert from "node:assert/strict";
import { test } from "node:test";
import { parseCommandDiagnostics, parseCommandTestFailures } from "./diagnostics";

test("diagnostics of the common one-line forms", () => {
  const stdout = [
    "src/main.c:12:5: error: 'x' undeclared",
    "\u001b[1msrc/util.h:3:1: warning: unused [-Wunused]\u001b[0m",
    "src/main.c:12:5: error: 'x' undeclared",
    "lib/a.ts(4,10): error TS2304: Cannot find name 'y'.",
    "just text: 1:2",
  ].join("\n");
  assert.deepEqual(parseCommandDiagnostics(stdout, "x.c:1:1: fatal error: no.h: No such file"), [
    { file: "src/main.c", line: 12, column: 5, severity: "error", message: "'x' undeclared" },
    { file: "src/util.h", line: 3, column: 1, severity: "warning", message: "unused [-Wunused]" },
    { file: "lib/a.ts", line: 4, column: 10, severity: "error", code: "TS2304", message: "Cannot find name 'y'." },
    { file: "x.c", line: 1, column: 1, severity: "error", message: "no.h: No such file" },
  ]);
});

test("failing tests of the common runners", () => {
  const out = [
    "--- FAIL: TestParse (0.00s)",
    "test tests::adds ... FAILED",
    "test tests::ok ... ok",
    "FAILED tests/test_x.py::test_y - assert 1 == 2",
    "FAIL: test_z (pkg.TestCase)",
    "not ok 3 - rejects bad input # time=1ms",
    "✖ keeps order (2.5ms)",
    "ok 4 - fine",
  ].join("\n");
  assert.deepEqual(parseCommandTestFailures(out, ""), [
    "TestParse",
    "tests::adds",
    "tests/test_x.py::test_y",
    "test_z (pkg.TestCase)",
    "rejects bad input",
    "keeps order",
  ]);
});
