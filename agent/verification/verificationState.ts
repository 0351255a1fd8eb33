// The verification state of one loop: which project checks ran with which outcome, which
// must run again after edits, and the bookkeeping the completion gates read (changed
// files, failed runs, whether the discovery prompt was already sent). Checks are keyed by
// their command identity (command, arguments, working folder), so a repair must rerun
// exactly the check that failed; another passing command never covers it.
import { redactCredentialText } from "../storage/credentialRedaction";
import { isPlainObject } from "../tools/types";
import type { ToolCall, ToolResult } from "../tools/types";
import type { VerificationRecord } from "../loop/taskOutcome";
import { verificationDigest } from "./digest";
import { recordVerificationFailure, recordVerificationSuccess } from "./verificationMemory";

export type CheckStatus = "passed" | "failed" | "not-run";

export interface VerificationCheck {
  identity: string;
  command: string;
  args: string[];
  cwd: string;
  status: CheckStatus;
  exitCode: number | null;
  attempts: number;
  diagnosticCount: number;
  testFailureCount: number;
  failedTests: string[];
  diagnosticPreview: string[];
}

// The tracker as the loop and the completion gates use it.
export interface LoopVerification {
  snapshot(repairRounds?: number): VerificationRecord | undefined;
  requireExecution(): void;
  invalidate(paths?: string[]): void;
  observe(call: ToolCall, result: ToolResult, repairRounds?: number): void;
  // The gates' bookkeeping of this loop.
  needsVerification(): boolean;
  requested(): boolean;
  markRequested(): void;
  changedFiles(): string[];
  failedRuns(): number;
}

export const COMMAND_IDENTITY_PREFIX = "command-sha256:";

export function commandIdentity(cmd: string, args: readonly string[], cwd: string): string {
  return COMMAND_IDENTITY_PREFIX + verificationDigest(JSON.stringify([cmd.trim(), args.slice(), cwd]));
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

function payloadOf(result: ToolResult): Record<string, unknown> | undefined {
  return isPlainObject(result.result) ? result.result : undefined;
}

// Whether the workspace changed while the command ran (or the scan could not tell).
export function workspaceChangedDuring(result: ToolResult): boolean {
  const payload = payloadOf(result);
  const changes = payload && isPlainObject(payload.workspace_changes) ? payload.workspace_changes : undefined;
  if (!changes) return false;
  return changes.complete === false || (typeof changes.total === "number" && changes.total > 0);
}

function testName(item: unknown): string | undefined {
  if (typeof item === "string") return item;
  if (isPlainObject(item)) {
    for (const key of ["name", "test", "title"]) if (typeof item[key] === "string") return item[key] as string;
  }
  return undefined;
}

function diagnosticLine(item: unknown): string {
  const record = isPlainObject(item) ? item : {};
  const file = typeof record.file === "string" && record.file !== "" ? record.file : typeof record.path === "string" && record.path !== "" ? record.path : "未知文件";
  const line = typeof record.line === "number" ? ":" + record.line : "";
  const message = typeof record.message === "string" && record.message !== "" ? record.message : typeof item === "string" ? item : "检查失败";
  return file + line + " " + message;
}

function invocationOf(call: ToolCall): { cmd: string; args: string[]; cwd: string } {
  const args = isPlainObject(call.arguments) ? call.arguments : {};
  return {
    cmd: typeof args.cmd === "string" ? args.cmd.trim() : "",
    args: textList(args.args),
    cwd: typeof args.cwd === "string" ? args.cwd : "",
  };
}

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export function createVerificationState(workspacePath: string | undefined, seed?: VerificationRecord): LoopVerification {
  const checks: VerificationCheck[] = [];
  let attempts = 0;
  let pendingEdits = false;
  let executionRequired = false;
  let needs = false;
  let requested = false;
  let failedRuns = 0;
  let repairs = typeof seed?.repairRounds === "number" ? seed.repairRounds : 0;
  const changed: string[] = [];
  if (seed && Array.isArray(seed.checks)) {
    for (const item of seed.checks) {
      if (!isPlainObject(item) || typeof item.identity !== "string") continue;
      checks.push(copy(item) as unknown as VerificationCheck);
    }
    if (seed.status === "failed" || seed.status === "not-run") needs = true;
    if (seed.status === "not-run" && checks.every((check) => check.status === "passed")) pendingEdits = true;
  }

  const tracker: LoopVerification = {
    snapshot(repairRounds) {
      if (repairRounds !== undefined) repairs = repairRounds;
      if (checks.length === 0 && !pendingEdits && !executionRequired) return undefined;
      const failed = checks.filter((check) => check.status === "failed");
      const pending = checks.find((check) => check.status === "not-run");
      let lead: VerificationCheck | undefined;
      let status: CheckStatus;
      if (pendingEdits || executionRequired) {
        lead = failed[0] ?? pending ?? checks[checks.length - 1];
        status = "not-run";
      } else if (failed.length > 0) {
        lead = failed[0];
        status = "failed";
      } else if (pending) {
        lead = pending;
        status = "not-run";
      } else {
        lead = checks[checks.length - 1];
        status = lead.status;
      }
      const record: VerificationRecord = {
        status,
        attempts,
        repairRounds: repairs,
        diagnosticCount: failed.reduce((sum, check) => sum + check.diagnosticCount, 0),
        testFailureCount: failed.reduce((sum, check) => sum + check.testFailureCount, 0),
        failedTests: failed.flatMap((check) => check.failedTests).slice(0, 8),
        diagnosticPreview: failed.flatMap((check) => check.diagnosticPreview).slice(0, 8).map(redactCredentialText),
        checks: copy(checks),
      };
      if (lead) {
        record.command = lead.command;
        record.args = lead.args.slice();
        record.cwd = lead.cwd;
        record.exitCode = lead.exitCode;
        record.attempts = lead.attempts || attempts;
      }
      return record;
    },
    requireExecution() {
      executionRequired = true;
      needs = true;
      requested = false;
    },
    invalidate(paths) {
      for (const path of paths ?? []) {
        const normal = path.split("\\").join("/");
        if (changed.indexOf(normal) < 0) changed.push(normal);
      }
      for (const check of checks) if (check.status === "passed") check.status = "not-run";
      pendingEdits = true;
      needs = true;
      requested = false;
    },
    observe(call, result) {
      const payload = payloadOf(result);
      const exit = payload && typeof payload.exit_code === "number" ? payload.exit_code : undefined;
      if (!payload || payload.cancelled === true || exit === undefined) {
        tracker.requireExecution();
        return;
      }
      const { cmd, args, cwd } = invocationOf(call);
      const identity = commandIdentity(cmd, args, cwd);
      let check = checks.find((item) => item.identity === identity);
      if (!check) {
        check = {
          identity, command: cmd, args, cwd, status: "not-run", exitCode: null, attempts: 0,
          diagnosticCount: 0, testFailureCount: 0, failedTests: [], diagnosticPreview: [],
        };
        checks.push(check);
      }
      attempts += 1;
      check.attempts += 1;
      check.exitCode = exit;
      const passed = result.success && payload.success === true && exit === 0;
      const diagnostics = Array.isArray(payload.diagnostics) ? payload.diagnostics : [];
      const tests = Array.isArray(payload.test_failures) ? payload.test_failures : [];
      check.diagnosticCount = diagnostics.length;
      check.testFailureCount = tests.length;
      check.failedTests = tests.map(testName).filter((name): name is string => !!name).slice(0, 5);
      check.diagnosticPreview =
        diagnostics.length > 0
          ? diagnostics.slice(0, 5).map(diagnosticLine)
          : passed ? [] : [String(result.error ?? payload.stderr ?? "").slice(0, 2000)].filter((line) => line !== "");
      executionRequired = false;
      pendingEdits = false;
      if (passed && workspaceChangedDuring(result)) check.status = "not-run";
      else check.status = passed ? "passed" : "failed";
      if (check.status === "passed") {
        needs = checks.some((item) => item.status !== "passed");
        recordVerificationSuccess(workspacePath, check, changed.slice());
      } else {
        needs = true;
      }
      if (check.status === "failed") {
        failedRuns += 1;
        requested = false;
        recordVerificationFailure(workspacePath, check);
      }
    },
    needsVerification: () => needs,
    requested: () => requested,
    markRequested() {
      requested = true;
    },
    changedFiles: () => changed.slice(),
    failedRuns: () => failedRuns,
  };
  return tracker;
}

// One line per check that has not passed, for the recovery prompts.
export function pendingVerificationCommands(snapshot: VerificationRecord | undefined): string {
  const lines: string[] = [];
  for (const item of snapshot && Array.isArray(snapshot.checks) ? snapshot.checks : []) {
    if (!isPlainObject(item) || item.status === "passed") continue;
    if (typeof item.command !== "string" || item.command.trim() === "") {
      lines.push("- 历史验证缺少可执行的命令身份，请重新确认验证命令；历史失败仍未解决。");
      continue;
    }
    const label = item.status === "failed" ? "尚未解决的失败" : "改动后需要复查";
    lines.push("- " + label + "：" + JSON.stringify({ cmd: item.command, args: textList(item.args), cwd: item.cwd ?? "", verification: true }));
  }
  return lines.join("\n");
}

export const DISCOVERY_FAILED_ADVICE = "检查发现失败：先读取项目清单并确认可执行环境，再选择最小相关验证。";

// The candidates of the discovery prompt, from a discovery report or a bare list.
export function verificationDiscoverySummary(discovery: unknown): string {
  let available: unknown;
  let unavailable: unknown = [];
  if (Array.isArray(discovery)) available = discovery;
  else if (isPlainObject(discovery) && Array.isArray(discovery.checks)) {
    available = discovery.checks;
    unavailable = Array.isArray(discovery.unavailable) ? discovery.unavailable : [];
  } else return DISCOVERY_FAILED_ADVICE;
  const list = available as unknown[];
  const missing = unavailable as unknown[];
  const status = list.length > 0 ? "checks_available" : missing.length > 0 ? "environment_missing" : "no_checks_discovered";
  return JSON.stringify({ available_checks: list, unavailable_checks: missing, status });
}
