// Three watchers over the tool calls of a loop. The progress guard stops a run whose
// rounds keep failing with the same calls (or the same short cycle of calls) before it
// burns the user's budget; the edit- and command-failure guards remember failures that
// have not since been repaired, so that a summary cannot claim success over them.
import { redactCredentialData } from "../storage/credentialRedaction";
import { isPlainObject } from "../tools/types";
import type { ToolCall, ToolResult } from "../tools/types";
import { verificationDigest } from "../verification/digest";
import { COMMAND_IDENTITY_PREFIX, commandIdentity } from "../verification/verificationState";
import type { ProgressTrackers } from "./services";

export type Verdict = "continue" | "replan" | "stop";

const MAX_SIGNATURES = 15;
const REPLAN_REPEATS = 3;
const STOP_REPEATS = 5;

// JSON text with object members sorted by key, so equal calls give equal texts.
export function stableJson(value: unknown): string {
  if (Array.isArray(value)) return "[" + value.map(stableJson).join(",") + "]";
  if (isPlainObject(value)) {
    const keys = Object.keys(value).sort();
    return "{" + keys.map((key) => JSON.stringify(key) + ":" + stableJson(value[key])).join(",") + "}";
  }
  const text = JSON.stringify(value);
  return text === undefined ? "null" : text;
}

function resultFailed(result: ToolResult | undefined): boolean {
  if (!result || !result.success) return true;
  const payload = isPlainObject(result.result) ? result.result : undefined;
  if (!payload) return false;
  if (payload.success === false) return true;
  return typeof payload.exit_code === "number" && payload.exit_code !== 0;
}

function repeats(list: readonly string[], cycle: number): number {
  if (list.length < cycle) return 0;
  const block = list.slice(list.length - cycle).join("\n");
  let count = 1;
  for (let end = list.length - cycle; end - cycle >= 0; end -= cycle) {
    if (list.slice(end - cycle, end).join("\n") !== block) break;
    count += 1;
  }
  return count;
}

export function createProgressGuard(): (calls: readonly ToolCall[], results: readonly (ToolResult | undefined)[]) => Verdict {
  const signatures: string[] = [];
  return (calls, results) => {
    const failing = calls.length > 0 && results.length >= calls.length && calls.every((_, i) => resultFailed(results[i]));
    if (!failing) {
      signatures.length = 0;
      return "continue";
    }
    signatures.push(stableJson(calls.map((call) => ({ name: call.name, arguments: call.arguments }))));
    while (signatures.length > MAX_SIGNATURES) signatures.shift();
    let verdict: Verdict = "continue";
    for (const cycle of [1, 2, 3]) {
      const count = repeats(signatures, cycle);
      if (count >= STOP_REPEATS) return "stop";
      if (count === REPLAN_REPEATS) verdict = "replan";
    }
    return verdict;
  };
}

export interface EditFailure {
  tool: string;
  path: string;
  blocked: boolean;
}

export interface CommandFailure {
  cmd: string;
  blocked: boolean;
  exitCode: number | null;
}

export type FailureSnapshot<T> = [string, T][];

export interface FailureGuard<T> {
  observe(call: ToolCall, result: ToolResult): void;
  snapshot(): FailureSnapshot<T>;
  incomplete(): boolean;
  recoverable(): boolean;
  describe(): string;
}

const EDIT_BLOCKED = /拒绝|未授权|权限|禁止|阻止|安全|denied|permission|not.allowed|blocked|EACCES|EPERM/i;
const COMMAND_BLOCKED =
  /取消|拒绝|未授权|权限|禁止|阻止|安全|不存在|找不到|缺少|未安装|环境|denied|permission|not found|not.allowed|blocked|cancelled|canceled|EACCES|EPERM/i;

function argsOf(call: ToolCall): Record<string, unknown> {
  return isPlainObject(call.arguments) ? call.arguments : {};
}

function nonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

function slash(path: string): string {
  return path.split("\\").join("/");
}

function editOperation(tool: string): string {
  return tool === "delete_file" || tool === "create_dir" ? tool : "content";
}

function editItems(call: ToolCall): string[] {
  const args = argsOf(call);
  switch (call.name) {
    case "write_file":
    case "replace_text":
    case "delete_file":
    case "create_dir":
    case "rename_symbol":
      return nonBlank(args.path) ? [args.path] : [];
    case "batch_replace": {
      const out: string[] = [];
      for (const edit of Array.isArray(args.edits) ? args.edits : []) {
        const path = isPlainObject(edit) ? edit.path : undefined;
        if (nonBlank(path) && out.indexOf(path) < 0) out.push(path);
      }
      return out;
    }
    default:
      return [];
  }
}

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function guardOver<T extends { blocked: boolean }>(
  seed: FailureSnapshot<T> | undefined,
  observe: (pending: Map<string, T>, call: ToolCall, result: ToolResult) => void,
  describe: (entry: T) => unknown,
  describeLimit: number,
): FailureGuard<T> {
  const pending = new Map<string, T>();
  for (const pair of Array.isArray(seed) ? seed : []) {
    if (Array.isArray(pair) && typeof pair[0] === "string" && isPlainObject(pair[1])) pending.set(pair[0], copy(pair[1]) as T);
  }
  return {
    observe: (call, result) => observe(pending, call, result),
    snapshot: () => copy(Array.from(pending.entries())),
    incomplete: () => pending.size > 0,
    recoverable: () => Array.from(pending.values()).some((entry) => !entry.blocked),
    describe: () => JSON.stringify(Array.from(pending.values()).slice(0, describeLimit).map(describe)),
  };
}

export function createEditFailureGuard(seed?: FailureSnapshot<EditFailure>): FailureGuard<EditFailure> {
  return guardOver<EditFailure>(
    seed,
    (pending, call, result) => {
      const items = editItems(call);
      if (items.length === 0) return;
      const payload = isPlainObject(result.result) ? result.result : undefined;
      const batch = call.name === "batch_replace" || call.name === "rename_symbol";
      const partial =
        batch &&
        !!payload &&
        (payload.status === "recovery_required" ||
          payload.status === "rolled_back" ||
          (Array.isArray(payload.conflicts) && payload.conflicts.length > 0));
      const changed = payload && Array.isArray(payload.changed) ? payload.changed.filter(nonBlank).map(slash) : [];
      const blocked = EDIT_BLOCKED.test(result.error ?? "");
      for (const path of items) {
        const identity = JSON.stringify([editOperation(call.name), slash(path)]);
        const cleared =
          result.success && !partial && (!(payload && payload.success === false) || changed.indexOf(slash(path)) >= 0);
        if (cleared) pending.delete(identity);
        else {
          pending.delete(identity);
          pending.set(identity, { tool: call.name, path, blocked });
        }
      }
    },
    (entry) => ({ tool: entry.tool, path: entry.path, blocked: entry.blocked }),
    12,
  );
}

// A carried command snapshot in its current form: identities as digests (an older
// identity was the command's JSON text itself) and entries without credentials.
export function sanitizeCommandFailureSnapshot(seed: unknown): FailureSnapshot<CommandFailure> {
  const out: FailureSnapshot<CommandFailure> = [];
  for (const pair of Array.isArray(seed) ? seed : []) {
    if (!Array.isArray(pair) || typeof pair[0] !== "string" || !isPlainObject(pair[1])) continue;
    const identity = /^command-sha256:[0-9a-f]{64}$/.test(pair[0])
      ? pair[0]
      : COMMAND_IDENTITY_PREFIX + verificationDigest(pair[0]);
    const entry = pair[1];
    out.push([
      identity,
      redactCredentialData({
        cmd: typeof entry.cmd === "string" ? entry.cmd : "",
        blocked: entry.blocked === true,
        exitCode: typeof entry.exitCode === "number" ? entry.exitCode : null,
      }),
    ]);
  }
  return out;
}

export function createCommandFailureGuard(seed?: unknown): FailureGuard<CommandFailure> {
  return guardOver<CommandFailure>(
    sanitizeCommandFailureSnapshot(seed),
    (pending, call, result) => {
      const args = argsOf(call);
      if (call.name !== "exec_command" || args.verification === true || !nonBlank(args.cmd)) return;
      const identity = commandIdentity(
        args.cmd,
        Array.isArray(args.args) ? args.args.map((item) => (typeof item === "string" ? item : String(item))) : [],
        typeof args.cwd === "string" ? args.cwd : "",
      );
      const payload = isPlainObject(result.result) ? result.result : undefined;
      const cancelled = !!payload && payload.cancelled === true;
      if (result.success && payload && payload.success === true && payload.exit_code === 0 && !cancelled) {
        pending.delete(identity);
        return;
      }
      const errorText = (result.error ?? "") + (cancelled ? " cancelled" : "");
      pending.delete(identity);
      pending.set(identity, {
        cmd: args.cmd,
        blocked: cancelled || COMMAND_BLOCKED.test(errorText),
        exitCode: payload && typeof payload.exit_code === "number" ? payload.exit_code : null,
      });
    },
    (entry) => ({ command: "exec_command", blocked: entry.blocked, exitCode: entry.exitCode }),
    8,
  );
}

// The trackers of one loop, with the guards themselves for the completion gates.
export interface LoopProgressTrackers extends ProgressTrackers {
  edits: FailureGuard<EditFailure>;
  commands: FailureGuard<CommandFailure>;
}

export function createProgressTrackers(): LoopProgressTrackers {
  const edits = createEditFailureGuard();
  const commands = createCommandFailureGuard();
  const judge = createProgressGuard();
  return {
    edits,
    commands,
    observeEdit: (call, result) => edits.observe(call, result),
    observeCommand: (call, result) => commands.observe(call, result),
    editIncomplete: () => edits.incomplete(),
    commandIncomplete: () => commands.incomplete(),
    judge: (calls, results) => judge(calls, results),
  };
}
