// Compiler and linter diagnostics and failing tests found in a command's output, for the
// results of `execCommand`. The common one-line forms only: "file:line:col: severity:
// message" (gcc, clang, eslint's unix form, many linters), "file(line,col): error CODE:
// message" (tsc), and the failure lines of go test, cargo test, pytest, unittest, TAP and
// the node and jest runners. Pure functions.

export interface CommandDiagnostic {
  file: string;
  line: number;
  column: number;
  severity: string;
  code?: string;
  message: string;
}

const MAX_ITEMS = 50;

const COLON_FORM = /^(.+?):(\d+):(\d+):\s*(fatal error|error|warning|note|info)(?:\s*\[([^\]]+)\])?:\s*(.+)$/i;
const TSC_FORM = /^(.+?)\((\d+),(\d+)\):\s*(error|warning)\s+([A-Za-z]+\d+):\s*(.+)$/;

const TEST_FORMS: RegExp[] = [
  /^\s*--- FAIL: (\S+)/, // go test
  /^test (\S+) \.\.\. FAILED$/, // cargo test
  /^FAILED (\S+)/, // pytest summary
  /^(?:FAIL|ERROR): (\S+ \([^)]+\))/, // unittest
  /^not ok \d+ - (.+?)(?:\s+#.*)?$/, // TAP, node --test
  /^\s*[✕✖×] (.+?)(?:\s+\(\d+(?:\.\d+)? ?m?s\))?$/, // jest, node spec reporter
];

function outputLines(stdout: string, stderr: string): string[] {
  // Colour codes would hide the shapes above.
  const plain = `${stdout}\n${stderr}`.replace(/\u001b\[[0-9;]*m/g, "");
  return plain.split(/\r?\n/);
}

export function parseCommandDiagnostics(stdout: string, stderr: string): CommandDiagnostic[] {
  const found: CommandDiagnostic[] = [];
  const seen = new Set<string>();
  for (const text of outputLines(stdout, stderr)) {
    const line = text.trim();
    let d: CommandDiagnostic | undefined;
    const colon = COLON_FORM.exec(line);
    if (colon) {
      d = { file: colon[1], line: Number(colon[2]), column: Number(colon[3]), severity: colon[4].toLowerCase(), message: colon[6] };
      if (colon[5]) d.code = colon[5];
    } else {
      const tsc = TSC_FORM.exec(line);
      if (tsc) d = { file: tsc[1], line: Number(tsc[2]), column: Number(tsc[3]), severity: tsc[4], code: tsc[5], message: tsc[6] };
    }
    if (!d) continue;
    if (d.severity === "fatal error") d.severity = "error";
    const key = `${d.file}:${d.line}:${d.column}:${d.message}`;
    if (seen.has(key)) continue;
    seen.add(key);
    found.push(d);
    if (found.length === MAX_ITEMS) break;
  }
  return found;
}

export function parseCommandTestFailures(stdout: string, stderr: string): string[] {
  const found: string[] = [];
  for (const line of outputLines(stdout, stderr)) {
    for (const form of TEST_FORMS) {
      const m = form.exec(line);
      if (!m) continue;
      const name = m[1].trim();
      if (name !== "" && found.indexOf(name) < 0) found.push(name);
      break;
    }
    if (found.length === MAX_ITEMS) break;
  }
  return found;
}
