// The command policy: which tools change which files (for checkpoints, directory rules
// and re-verification), whether an `exec_command` call is a project check, and the
// allow-lists of custom agents. Recognition never changes what runs: a command is always
// executed with its own cmd and args.
import type { ToolCall } from "./types";
import { isPlainObject } from "./types";
import { GENERATION_TOOL_NAMES } from "./definitions";

// Tools whose single target file is recorded before it changes.
export const CHECKPOINT_FILE_TOOLS: ReadonlySet<string> = new Set([
  "write_file",
  "write_binary_file",
  "replace_text",
  "delete_file",
]);

// A successful call makes earlier verification stale.
export const WORKSPACE_FILE_MUTATION_TOOLS: ReadonlySet<string> = new Set([
  ...GENERATION_TOOL_NAMES,
  "write_file",
  "write_binary_file",
  "replace_text",
  "delete_file",
  "create_dir",
  "git_discard_file",
  "batch_replace",
  "rename_symbol",
  "dispatch_subagents",
]);

// Directory-scoped project rules are loaded by the call's path.
export const SCOPED_MUTATION_TOOLS: ReadonlySet<string> = new Set([
  "write_file",
  "write_binary_file",
  "replace_text",
  "delete_file",
  "create_dir",
]);

export const MCP_SERVER_SCOPED_TOOLS: ReadonlySet<string> = new Set([
  "mcp_call_tool",
  "mcp_read_resource",
  "mcp_get_prompt",
]);

// Edits a plan step may make through the guarded edit, and a retry may replay.
export const FILE_EDITS: ReadonlySet<string> = new Set([
  "write_file",
  "write_binary_file",
  "replace_text",
  "delete_file",
]);

// Reads a retry may make on its step's paths.
export const SCOPED_READS: ReadonlySet<string> = new Set(["read_file", "search_content"]);

export const ASSET_CHECKPOINT_MESSAGE =
  "素材写入必须先建立完整的原生检查点；当前未证明可回滚，未请求生成端点、未写入文件";

function argsOf(call: ToolCall): Record<string, unknown> {
  return isPlainObject(call.arguments) ? call.arguments : {};
}

function distinctStrings(values: unknown[]): string[] {
  const seen: string[] = [];
  for (const value of values) {
    if (typeof value === "string" && seen.indexOf(value) < 0) seen.push(value);
  }
  return seen;
}

// The generation plan's targets (asset paths and manifest) come from the generation
// pipeline, which registers its target function here; until it does, a generation call
// has no provable targets and the asset checkpoint refuses it.
type GenerationTargets = (call: ToolCall) => string[];
let generationTargets: GenerationTargets | undefined;

export function setGenerationTargets(fn: GenerationTargets | undefined): void {
  generationTargets = fn;
}

// The workspace-relative files the call would change.
export function checkpointTargets(call: ToolCall): string[] {
  const args = argsOf(call);
  if (GENERATION_TOOL_NAMES.indexOf(call.name) >= 0) {
    return generationTargets ? generationTargets(call) : [];
  }
  if (call.name === "batch_replace") {
    if (!Array.isArray(args.edits)) return [];
    return distinctStrings(args.edits.map((edit) => (isPlainObject(edit) ? edit.path : undefined)));
  }
  if (call.name === "dispatch_subagents") {
    if (!Array.isArray(args.tasks)) return [];
    const all: unknown[] = [];
    for (const task of args.tasks) {
      if (isPlainObject(task) && Array.isArray(task.paths)) all.push(...task.paths);
    }
    return distinctStrings(all);
  }
  if (CHECKPOINT_FILE_TOOLS.has(call.name)) {
    if (typeof args.path !== "string") return [];
    const trimmed = args.path.trim();
    if (trimmed === "" || trimmed.endsWith("/") || trimmed.endsWith("\\")) return [];
    const normalised = trimmed.split("\\").join("/");
    if (normalised === "." || normalised === "./") return [];
    return [normalised];
  }
  return [];
}

export interface AssetCheckpointState {
  workspacePath?: string;
  subAgent?: boolean;
  checkpointFailed?: boolean;
  // Paths already recorded in the run's checkpoint.
  recordedPaths: Iterable<string>;
}

// Binary writes and generated media can only be undone through the checkpoint, so they
// run only when every target is provably recorded.
export function assertAssetCheckpoint(call: ToolCall, state: AssetCheckpointState): void {
  if (call.name !== "write_binary_file" && GENERATION_TOOL_NAMES.indexOf(call.name) < 0) return;
  const recorded = new Set<string>();
  for (const path of state.recordedPaths) recorded.add(path.split("\\").join("/").trim());
  const targets = checkpointTargets(call).map((path) => path.split("\\").join("/").trim());
  const complete =
    typeof state.workspacePath === "string" &&
    state.workspacePath.trim() !== "" &&
    !state.subAgent &&
    !state.checkpointFailed &&
    targets.length > 0 &&
    targets.every((path) => recorded.has(path));
  if (!complete) throw new Error(ASSET_CHECKPOINT_MESSAGE);
}

// The path whose directory rules apply before the call runs.
export function scopedMutationTarget(call: ToolCall): string | undefined {
  const args = argsOf(call);
  let value: unknown;
  if (SCOPED_MUTATION_TOOLS.has(call.name)) value = args.path;
  else if (call.name === "git_discard_file") value = args.file_path;
  else if (call.name === "exec_command" || call.name === "start_process") value = args.cwd;
  if (typeof value !== "string") return undefined;
  const trimmed = value.trim();
  return trimmed === "" ? undefined : trimmed;
}

export function requiresWorkspaceVerification(name: string): boolean {
  return WORKSPACE_FILE_MUTATION_TOOLS.has(name);
}

export function isToolAllowed(name: string, allowedTools?: readonly string[]): boolean {
  if (!allowedTools || allowedTools.length === 0) return true;
  return allowedTools.indexOf(name) >= 0;
}

export function toolNotAllowedMessage(name: string): string {
  return `当前自定义 Agent 未授权工具：${name}`;
}

export function isMcpServerAllowed(serverId: string, allowedServerIds?: readonly string[]): boolean {
  if (!allowedServerIds || allowedServerIds.length === 0) return true;
  return allowedServerIds.indexOf(serverId) >= 0;
}

// The refusal of an MCP call outside the custom agent's servers, or undefined when the
// call may go on.
export function mcpServerRefusal(call: ToolCall, allowedServerIds?: readonly string[]): string | undefined {
  if (!MCP_SERVER_SCOPED_TOOLS.has(call.name) || !allowedServerIds || allowedServerIds.length === 0) {
    return undefined;
  }
  const raw = argsOf(call).server_id;
  const serverId = typeof raw === "string" ? raw : "";
  if (isMcpServerAllowed(serverId, allowedServerIds)) return undefined;
  return `当前自定义 Agent 未绑定 MCP Server：${serverId === "" ? "未知" : serverId}`;
}

// ---- Command recognition -------------------------------------------------------------

function isSpace(ch: string): boolean {
  return ch === " " || ch === "\t" || ch === "\n" || ch === "\r" || ch === "\f" || ch === "\v";
}

// Splits a command line into words: double-quoted runs (backslash escapes kept as
// written), single-quoted runs, or runs of non-space characters (quotes inside kept).
// An unterminated quote is part of a plain run.
export function tokenizeCommand(text: string): string[] {
  const input = text.trim();
  const tokens: string[] = [];
  let i = 0;
  while (i < input.length) {
    if (isSpace(input[i])) {
      i += 1;
      continue;
    }
    const quote = input[i];
    if (quote === '"' || quote === "'") {
      let j = i + 1;
      let closed = -1;
      while (j < input.length) {
        if (quote === '"' && input[j] === "\\" && j + 1 < input.length) {
          j += 2;
          continue;
        }
        if (input[j] === quote) {
          closed = j;
          break;
        }
        j += 1;
      }
      if (closed >= 0) {
        tokens.push(input.slice(i + 1, closed));
        i = closed + 1;
        continue;
      }
    }
    let j = i;
    while (j < input.length && !isSpace(input[j])) j += 1;
    tokens.push(input.slice(i, j));
    i = j;
  }
  return tokens;
}

export interface CommandInvocation {
  executable: string;
  argv: string[];
}

export function executableName(token: string): string {
  const parts = token.split(/[\\/]/);
  const base = parts[parts.length - 1].toLowerCase();
  return base.replace(/\.(exe|cmd|bat)$/, "");
}

export function parseCommandInvocation(cmd: unknown, args?: unknown): CommandInvocation | undefined {
  if (typeof cmd !== "string") return undefined;
  if (args !== undefined && args !== null) {
    if (!Array.isArray(args) || !args.every((arg) => typeof arg === "string")) return undefined;
  }
  const list = Array.isArray(args) ? (args as string[]) : [];
  const tokens = list.length > 0 ? [cmd, ...list] : tokenizeCommand(cmd);
  if (tokens.length === 0) return undefined;
  return { executable: executableName(tokens[0]), argv: tokens.slice(1) };
}

const NEVER_CHECK_EXECUTABLES = new Set(["echo", "printf", "write-output", "write-host", "true", "false"]);
const HELP_FLAGS = new Set(["--version", "--help", "-h"]);

export function isClearlyNonVerificationCommand(executable: string, argv: readonly string[]): boolean {
  const first = argv.length > 0 ? argv[0] : "";
  if (NEVER_CHECK_EXECUTABLES.has(executable)) return true;
  if (argv.some((arg) => HELP_FLAGS.has(arg))) return true;
  if (["node", "npm", "npx", "pnpm", "yarn", "bun"].indexOf(executable) >= 0 && first === "-v") return true;
  if (["tsc", "vitest", "jest", "eslint"].indexOf(executable) >= 0 && argv.indexOf("-v") >= 0) return true;
  if (["python", "python3", "py", "cargo"].indexOf(executable) >= 0 && first === "-V") return true;
  if (executable === "npx" && isClearlyNonVerificationCommand(first, argv.slice(1))) return true;
  if (executable === "go" && ["version", "help", "env"].indexOf(first) >= 0) return true;
  if (executable === "cargo" && ["version", "help"].indexOf(first) >= 0) return true;
  if (executable === "git" && ["status", "log", "branch", "show", "version", "help"].indexOf(first) >= 0) {
    return true;
  }
  return false;
}

const PACKAGE_SCRIPT_CHECK = /^(test|tests|lint|typecheck|check|build)(:[\w-]+)?$/;

function isCheckByExecutable(executable: string, argv: readonly string[]): boolean {
  const first = argv.length > 0 ? argv[0] : "";
  switch (executable) {
    case "pytest":
    case "vitest":
    case "jest":
    case "eslint":
    case "tsc":
      return true;
    case "npm":
    case "pnpm":
    case "yarn":
    case "bun": {
      const script = first === "run" || first === "run-script" ? (argv.length > 1 ? argv[1] : "") : first;
      return PACKAGE_SCRIPT_CHECK.test(script);
    }
    case "cargo":
      return ["test", "check", "clippy", "build"].indexOf(first) >= 0;
    case "go":
      return ["test", "vet", "build"].indexOf(first) >= 0;
    case "python":
    case "python3":
    case "py":
      return first === "-m" && argv.length > 1 && (argv[1] === "pytest" || argv[1] === "unittest");
    case "node":
      return first === "--test" || first === "--check" || first === "-c";
    case "npx":
      return (
        ["vitest", "jest", "eslint", "tsc"].indexOf(first) >= 0 &&
        argv.indexOf("--help") < 0 &&
        argv.indexOf("--version") < 0
      );
    default:
      return false;
  }
}

// A shell line read the way /bin/sh reads it before running anything: the simple
// commands it holds (split at ;, &&, ||, |, a background &, newlines and subshell
// parentheses), each as its words with quotes removed and escapes applied; the text of
// every command substitution ($( ), backticks, <( ), >( )); whether a parameter or
// arithmetic expansion leaves a word to the shell; whether a quote or a substitution is
// left open. Redirections (2>&1, &>) stay inside their word.
export interface ShellLine {
  commands: string[][];
  substitutions: string[];
  expansions: boolean;
  controls: boolean;
  unterminated: boolean;
}

// Index of the ")" closing the "(" at `open`, skipping quoted text; -1 when none.
function closingParen(line: string, open: number): number {
  let depth = 0;
  let quote = "";
  for (let i = open; i < line.length; i += 1) {
    const ch = line[i];
    if (quote === "'") {
      if (ch === "'") quote = "";
      continue;
    }
    if (ch === "\\") {
      i += 1;
      continue;
    }
    if (quote === '"') {
      if (ch === '"') quote = "";
      continue;
    }
    if (ch === "'" || ch === '"') quote = ch;
    else if (ch === "(") depth += 1;
    else if (ch === ")") {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  return -1;
}

// What may follow "$" to make an expansion ($'...' and $"..." are the shell's own
// quoting, which it decodes in ways a reader should not guess at).
const EXPANSION_START = /[A-Za-z0-9_{@*#?$!'"-]/;

export function splitShellLine(line: string): ShellLine {
  const out: ShellLine = { commands: [], substitutions: [], expansions: false, controls: false, unterminated: false };
  let words: string[] = [];
  let word = "";
  let inWord = false;
  let quote = "";
  const endWord = () => {
    if (inWord) words.push(word);
    word = "";
    inWord = false;
  };
  const endCommand = () => {
    endWord();
    if (words.length > 0) out.commands.push(words);
    words = [];
  };
  // A substitution's text is recorded; the word it stands in is known only to the shell.
  const substitution = (from: number, close: number, skip: number): number => {
    if (close < 0) {
      out.unterminated = true;
      out.substitutions.push(line.slice(from + skip));
      return line.length;
    }
    out.substitutions.push(line.slice(from + skip, close));
    inWord = true;
    return close + 1;
  };
  let i = 0;
  while (i < line.length) {
    const ch = line[i];
    if (quote === "'") {
      if (ch === "'") quote = "";
      else word += ch;
      i += 1;
      continue;
    }
    if (ch === "\\") {
      const next = line[i + 1];
      i += 2;
      if (next === undefined) {
        out.unterminated = true;
        continue;
      }
      if (next === "\n") continue;
      if (quote === '"' && "$`\"\\".indexOf(next) < 0) word += ch;
      word += next;
      inWord = true;
      continue;
    }
    if (ch === "`") {
      let close = -1;
      for (let j = i + 1; j < line.length; j += 1) {
        if (line[j] === "\\") j += 1;
        else if (line[j] === "`") {
          close = j;
          break;
        }
      }
      i = substitution(i, close, 1);
      continue;
    }
    if (ch === "$") {
      const next = line[i + 1];
      if (next === "(" && line[i + 2] === "(") {
        // Arithmetic: its value is the shell's, and it may hold substitutions itself.
        out.expansions = true;
        i = substitution(i, closingParen(line, i + 1), 3);
        continue;
      }
      if (next === "(") {
        i = substitution(i, closingParen(line, i + 1), 2);
        continue;
      }
      if (next !== undefined && EXPANSION_START.test(next)) out.expansions = true;
      word += ch;
      inWord = true;
      i += 1;
      continue;
    }
    if (quote === '"') {
      if (ch === '"') quote = "";
      else word += ch;
      i += 1;
      continue;
    }
    if (ch === "'" || ch === '"') {
      quote = ch;
      inWord = true;
      i += 1;
      continue;
    }
    if ((ch === "<" || ch === ">") && line[i + 1] === "(") {
      i = substitution(i, closingParen(line, i + 1), 2);
      continue;
    }
    if (ch === ";" || ch === "\n" || ch === "\r" || ch === "(" || ch === ")") {
      out.controls = true;
      endCommand();
      i += 1;
      continue;
    }
    if (ch === "|") {
      out.controls = true;
      endCommand();
      i += line[i + 1] === "|" || line[i + 1] === "&" ? 2 : 1;
      continue;
    }
    if (ch === "&") {
      const prev = i > 0 ? line[i - 1] : "";
      const next = line[i + 1];
      if (prev === ">" || prev === "<" || next === ">") {
        word += ch;
        inWord = true;
        i += 1;
        continue;
      }
      out.controls = true;
      endCommand();
      i += next === "&" ? 2 : 1;
      continue;
    }
    if (isSpace(ch)) {
      endWord();
      i += 1;
      continue;
    }
    word += ch;
    inWord = true;
    i += 1;
  }
  if (quote !== "") out.unterminated = true;
  endCommand();
  return out;
}

// True when a line that goes to the shell holds something that makes its exit status
// not the status of its first program: a list (;, &&, ||, newline), a pipeline,
// a background job, a subshell or a command substitution. Redirections (2>&1, &>) do
// not count.
export function hasShellControl(line: string): boolean {
  const split = splitShellLine(line);
  return split.controls || split.substitutions.length > 0;
}

// The words of a line without control operators, as the shell passes them to the
// program. Undefined when the line cannot be read with certainty: an unterminated quote,
// or an expansion ($NAME) whose value only the shell knows.
function shellWords(line: string): string[] | undefined {
  const split = splitShellLine(line);
  if (split.unterminated || split.expansions) return undefined;
  return split.commands.length > 0 ? split.commands[0] : [];
}

export const SHELLS: ReadonlySet<string> = new Set(["sh", "bash", "dash", "zsh", "ksh", "ash", "cmd", "powershell", "pwsh"]);
const SHELL_SCRIPT_FLAGS = new Set(["-c", "/c", "/k", "-command"]);
export const PLAIN_WRAPPERS: ReadonlySet<string> = new Set(["nohup", "time", "command", "exec", "nice", "busybox"]);
export const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*=/;

// Where the script flag of a shell's arguments stands (-c, /C; combined short options
// such as -lc or -ec carry it too); -1 when the shell reads no script argument.
export function shellScriptFlagIndex(shell: string, rest: readonly string[]): number {
  return rest.findIndex(
    (word) => SHELL_SCRIPT_FLAGS.has(word.toLowerCase()) || (shell !== "cmd" && /^-[a-z]*c[a-z]*$/i.test(word)),
  );
}

// The program a call really runs, seen through shell wrappers (sh -c "..."), env and
// assignment prefixes (env CI=1 x, CI=1 x) and plain wrappers (nohup, time, timeout N),
// so that a wrapped echo is still an echo. Undefined when the exit status would not be
// that program's own, or when the wrapper cannot be read with certainty.
function effectiveInvocation(cmd: unknown, args: unknown, depth = 0): CommandInvocation | undefined {
  if (depth > 4 || !parseCommandInvocation(cmd, args)) return undefined;
  // Without an argument list the whole text is handed to the shell, so it is read the
  // way the shell reads it.
  const lineMode = !(Array.isArray(args) && args.length > 0);
  let words: string[];
  if (lineMode) {
    const line = cmd as string;
    if (hasShellControl(line)) return undefined;
    const split = shellWords(line);
    if (!split) return undefined;
    words = split;
  } else {
    words = [cmd as string, ...(args as string[])];
  }
  let start = 0;
  for (;;) {
    if (start >= words.length) return undefined;
    const head = words[start];
    if (ASSIGNMENT.test(head) && (lineMode || start > 0)) {
      start += 1;
      continue;
    }
    const name = executableName(head);
    if (name === "env") {
      start += 1;
      while (
        start < words.length &&
        (ASSIGNMENT.test(words[start]) || ["-i", "--ignore-environment", "-"].indexOf(words[start]) >= 0)
      ) {
        start += 1;
      }
      if (start < words.length && words[start].startsWith("-")) return undefined;
      continue;
    }
    if (PLAIN_WRAPPERS.has(name)) {
      start += 1;
      if (start < words.length && words[start].startsWith("-")) return undefined;
      continue;
    }
    if (name === "timeout") {
      start += 1;
      if (start < words.length && words[start].startsWith("-")) return undefined;
      start += 1;
      continue;
    }
    if (SHELLS.has(name)) {
      const rest = words.slice(start + 1);
      const flag = shellScriptFlagIndex(name, rest);
      if (flag < 0) break;
      if (flag + 1 >= rest.length) return undefined;
      return effectiveInvocation(rest[flag + 1], undefined, depth + 1);
    }
    break;
  }
  return { executable: executableName(words[start]), argv: words.slice(start + 1) };
}

// Whether an `exec_command` call counts as a project check for the verification gate.
export function isVerificationCommand(call: ToolCall): boolean {
  if (call.name !== "exec_command") return false;
  const args = argsOf(call);
  const invocation = effectiveInvocation(args.cmd, args.args);
  if (!invocation) return false;
  if (isClearlyNonVerificationCommand(invocation.executable, invocation.argv)) return false;
  if (args.verification === true) return true;
  return isCheckByExecutable(invocation.executable, invocation.argv);
}

// ---- Tool-call contract -------------------------------------------------------------

export const NON_NATIVE_TOOL_CALL_MESSAGE =
  "当前模型或中转站未返回标准工具调用，无法执行开发操作。请更换支持 function calling 的模型。";

const IMITATED_TOOL_CALL_PATTERNS: RegExp[] = [
  /```(?:tool|tool_call|tool_calls|function_call)\b/i,
  /<(?:tool_call|function_call|tool_use)>/i,
  /^[ \t]*\{\s*"(?:tool_calls|function_call)"\s*:/im,
];

// A model that was offered tools must answer with native tool calls. Text that imitates
// them is refused, never parsed or executed.
export function assertNativeToolCalls(text: string, nativeCallCount: number, offeredToolCount: number): void {
  if (offeredToolCount <= 0 || nativeCallCount > 0) return;
  if (IMITATED_TOOL_CALL_PATTERNS.some((pattern) => pattern.test(text))) {
    const error = new Error(`NON_NATIVE_TOOL_CALL: ${NON_NATIVE_TOOL_CALL_MESSAGE}`);
    (error as Error & { code?: string }).code = "NON_NATIVE_TOOL_CALL";
    throw error;
  }
}
