// The workspace permission policy: the rules of `.quelvarin/permissions.json` that say
// which tool calls the agent must never make (deny), must always confirm (ask) or may
// make (allow). A deny holds in every mode, "fullauto" included. The rules are the
// user's guarantee, so a call is matched in every form it could take: a command with
// its argument list joined in and each simple command of a shell line (seen through
// env, sudo, sh -c and the like), a path normalised against the workspace root. A line
// whose commands only the shell can know (command substitution, expansions) is asked
// when a deny rule could hide in it. The permission file itself is off limits to the
// agent's writes, whatever the rules say.
import { invokeNative } from "../native/invoke";
import {
  ASSIGNMENT,
  PLAIN_WRAPPERS,
  SHELLS,
  WORKSPACE_FILE_MUTATION_TOOLS,
  executableName,
  shellScriptFlagIndex,
  splitShellLine,
} from "./commandPolicy";
import type { JsonObject } from "./types";
import { isPlainObject } from "./types";

export const PERMISSION_FILE = ".quelvarin/permissions.json";
export const MAX_RULES_PER_BUCKET = 200;
export const MAX_RULE_DISPLAY = 240;
export const MAX_POLICY_CHARS = 256_000;

export type RuleKind = "any" | "domain" | "command" | "glob" | "prefix";
export type PolicyBucket = "deny" | "ask" | "allow";

export interface RuleMatcher {
  kind: RuleKind;
  value?: string;
}

export interface PermissionRule {
  tool: string;
  match: RuleMatcher;
  // Set on the rule that guards the permission file itself; never read from the file.
  builtIn?: boolean;
}

export interface PermissionPolicy {
  version: 1;
  deny: PermissionRule[];
  ask: PermissionRule[];
  allow: PermissionRule[];
  // The workspace root the policy was loaded for; paths are normalised against it.
  root?: string;
}

// One simple command as the rules see it: every form it may be written in (as written,
// without env/sudo/nohup wrappers and assignments, with the program's base name), and the
// form that actually runs, which alone may satisfy an allow rule.
export interface CommandSegment {
  forms: string[];
  runs: string;
}

export interface CallShape {
  name: string;
  command?: string;
  path?: string;
  url?: string;
  // Every simple command the call would run (nested scripts and substitutions included).
  commands?: CommandSegment[];
  // Some part of the command is known only to the shell (substitution, expansion, an
  // open quote), so a deny rule could match what actually runs.
  opaqueCommand?: boolean;
  // Every path the call names (all path arguments, every element of a path list).
  paths?: string[];
}

export interface PolicyEvaluation {
  decision: PolicyBucket;
  rule?: PermissionRule;
  bucket?: PolicyBucket;
}

export const EMPTY_POLICY: PermissionPolicy = Object.freeze({
  version: 1,
  deny: [],
  ask: [],
  allow: [],
}) as PermissionPolicy;

// ---- Parsing ---------------------------------------------------------------------------

const TOOL_NAME = /^[a-z][a-z0-9_]{0,63}$/;

function normaliseGlob(text: string): string {
  const slashed = text.split("\\").join("/");
  return slashed.startsWith("./") ? slashed.slice(2) : slashed;
}

// One rule string, or undefined when it does not parse (dropped silently).
export function parseRule(entry: unknown): PermissionRule | undefined {
  if (typeof entry !== "string") return undefined;
  const text = entry.trim().slice(0, MAX_RULE_DISPLAY);
  if (text === "") return undefined;
  const open = text.indexOf("(");
  let tool: string;
  let match: RuleMatcher;
  if (open < 0) {
    tool = text;
    match = { kind: "any" };
  } else {
    if (!text.endsWith(")")) return undefined;
    tool = text.slice(0, open).trim();
    const body = text.slice(open + 1, text.length - 1).trim();
    if (body === "") return undefined;
    if (body.startsWith("domain:")) match = { kind: "domain", value: body.slice(7).trim().toLowerCase() };
    else if (body.startsWith("command:")) match = { kind: "command", value: body.slice(8).trim() };
    else if (body.startsWith("path:")) match = { kind: "glob", value: normaliseGlob(body.slice(5).trim()) };
    else if (body.indexOf("*") >= 0) match = { kind: "glob", value: normaliseGlob(body) };
    else match = { kind: "prefix", value: body };
  }
  if (tool !== "*" && !TOOL_NAME.test(tool)) return undefined;
  return { tool, match };
}

function bucket(value: unknown): PermissionRule[] {
  if (!Array.isArray(value)) return [];
  const rules: PermissionRule[] = [];
  for (const entry of value.slice(0, MAX_RULES_PER_BUCKET)) {
    const rule = parseRule(entry);
    if (rule) rules.push(rule);
  }
  return rules;
}

export function parsePermissionPolicy(text: string): PermissionPolicy {
  if (text.length > MAX_POLICY_CHARS) throw new Error("权限策略超过 256 KB 安全上限");
  const value: unknown = JSON.parse(text);
  if (!isPlainObject(value)) throw new Error("权限策略必须是 JSON 对象");
  if (value.version !== undefined && value.version !== 1) throw new Error("权限策略 version 必须为 1");
  return { version: 1, deny: bucket(value.deny), ask: bucket(value.ask), allow: bucket(value.allow) };
}

// ---- Loading and the per-run cache ----------------------------------------------------

function envelopeData(reply: unknown, fallback: string): unknown {
  if (!isPlainObject(reply) || reply.success !== true || reply.data === undefined) {
    const message = isPlainObject(reply) && typeof reply.error === "string" && reply.error !== "" ? reply.error : fallback;
    throw new Error(message);
  }
  return reply.data;
}

export async function loadPermissionPolicy(workspacePath: string): Promise<PermissionPolicy> {
  let exists = false;
  try {
    exists =
      envelopeData(
        await invokeNative("path_exists", { path: PERMISSION_FILE, workspacePath }),
        "Failed to check path existence",
      ) === true;
  } catch {
    // An existence check that fails counts as no file: a runtime without the file tools,
    // or a workspace the guard cannot place, has no policy to read.
    exists = false;
  }
  const root = workspacePath !== "" ? workspacePath : undefined;
  if (!exists) return root ? { ...EMPTY_POLICY, deny: [], ask: [], allow: [], root } : EMPTY_POLICY;
  const text = envelopeData(
    await invokeNative("read_file", { path: PERMISSION_FILE, workspacePath }),
    "Failed to read file",
  );
  if (typeof text !== "string") throw new Error("Failed to read file");
  const policy = parsePermissionPolicy(text);
  if (root) policy.root = root;
  return policy;
}

// The policies of one task run (one top-level agent run with its phases and sub-agents),
// keyed by workspace path. A file that fails to load is not cached, so the failure
// reaches the run; a fixed file is read by the next run.
export interface PermissionPolicyCache {
  permissionPolicyFor(workspacePath: string | undefined): Promise<PermissionPolicy>;
  clear(): void;
}

export function createPermissionPolicyCache(
  load: (workspacePath: string) => Promise<PermissionPolicy> = loadPermissionPolicy,
): PermissionPolicyCache {
  const policies = new Map<string, PermissionPolicy>();
  return {
    async permissionPolicyFor(workspacePath) {
      const key = typeof workspacePath === "string" ? workspacePath : "";
      const known = policies.get(key);
      if (known) return known;
      const policy = key.trim() === "" ? EMPTY_POLICY : await load(key);
      policies.set(key, policy);
      return policy;
    },
    clear() {
      policies.clear();
    },
  };
}

// The engine's current task run. The run starts and ends it with `endPermissionPolicyRun`
// so that the next task reads the file again.
let runPolicies = createPermissionPolicyCache();

export function permissionPolicyFor(workspacePath: string | undefined): Promise<PermissionPolicy> {
  return runPolicies.permissionPolicyFor(workspacePath);
}

export function endPermissionPolicyRun(): void {
  runPolicies = createPermissionPolicyCache();
}

// ---- Call shapes -----------------------------------------------------------------------

const COMMAND_KEYS = ["command", "cmd", "script", "input"];
const PATH_KEYS = ["path", "file", "file_path", "target", "paths"];
const URL_KEYS = ["url", "endpoint", "uri"];

function firstText(args: JsonObject, keys: string[]): string | undefined {
  for (const key of keys) {
    const value = args[key];
    if (typeof value === "string" && value !== "") return value;
    if (Array.isArray(value) && typeof value[0] === "string" && value[0] !== "") return value[0];
  }
  return undefined;
}

function allTexts(args: JsonObject, keys: string[]): string[] {
  const found: string[] = [];
  for (const key of keys) {
    const value = args[key];
    if (typeof value === "string" && value !== "") found.push(value);
    else if (Array.isArray(value)) {
      for (const item of value) if (typeof item === "string" && item !== "") found.push(item);
    }
  }
  return found;
}

// Reserved words and redirections that may stand before the program of a simple command.
const RESERVED_WORDS = new Set(["if", "then", "else", "elif", "do", "while", "until", "!", "{", "}", "time"]);
const REDIRECTION_ALONE = /^[0-9]*(>>?|<<?|<<-|>\||<>|>&|<&|&>>?)$/;
const REDIRECTION_WORD = /^[0-9]*(>|<|&>)/;
// Wrappers that run the rest of their words as a command, with the options whose value is
// the next word.
const RUNNERS: Record<string, ReadonlySet<string>> = {
  env: new Set(["-u", "--unset", "-C", "--chdir", "-S", "--split-string"]),
  sudo: new Set(["-u", "-g", "-h", "-p", "-C", "-D", "-R", "-T", "-U", "--user", "--group"]),
  doas: new Set(["-u", "-C"]),
  nice: new Set(["-n", "--adjustment"]),
  ionice: new Set(["-c", "-n", "-p"]),
  stdbuf: new Set(["-i", "-o", "-e"]),
  xargs: new Set(["-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s"]),
  timeout: new Set(["-s", "--signal", "-k", "--kill-after"]),
  setsid: new Set(),
  chroot: new Set(),
  builtin: new Set(),
  eval: new Set(),
};

interface CommandWalk {
  segments: CommandSegment[];
  opaque: boolean;
}

function addShellLine(line: string, walk: CommandWalk, depth: number): void {
  if (depth > 6) {
    walk.opaque = true;
    return;
  }
  const split = splitShellLine(line);
  if (split.expansions || split.unterminated || split.substitutions.length > 0) walk.opaque = true;
  for (const words of split.commands) addWords(words, walk, depth);
  for (const inner of split.substitutions) addShellLine(inner, walk, depth + 1);
}

// One simple command given as words: its forms, and the commands it hands on (sh -c,
// eval, env -S), each walked as a command of its own.
function addWords(words: string[], walk: CommandWalk, depth: number): void {
  const forms: string[] = [];
  const push = (list: string[]) => {
    const text = list.join(" ");
    if (forms.indexOf(text) < 0) forms.push(text);
    const base = [executableName(list[0]), ...list.slice(1)].join(" ");
    if (forms.indexOf(base) < 0) forms.push(base);
  };
  const add = (list: string[]) => {
    if (list.length === 0) return;
    push(list);
    // Options between the program and its subcommand (git -C dir push, git --no-pager
    // push) do not change which subcommand runs: each of the first few is tried alone and
    // with the word after it as its value.
    const skip = (from: number, budget: number) => {
      if (budget === 0 || from >= list.length || !list[from].startsWith("-") || list[from] === "-" || list[from] === "--") {
        return;
      }
      for (const width of [1, 2]) {
        if (from + width > list.length) continue;
        const rest = [list[0], ...list.slice(from + width)];
        if (rest.length > 1) push(rest);
        skip(from + width, budget - 1);
      }
    };
    skip(1, 4);
  };
  add(words);
  // find runs the words after -exec up to ";" or "+" as a command of its own.
  for (let i = 0; i < words.length; i += 1) {
    if (["-exec", "-execdir", "-ok", "-okdir"].indexOf(words[i]) < 0) continue;
    let end = i + 1;
    while (end < words.length && words[end] !== ";" && words[end] !== "+") end += 1;
    if (end > i + 1) addWords(words.slice(i + 1, end), walk, depth + 1);
  }
  let rest = words.slice();
  for (let guard = 0; guard < 32 && rest.length > 0; guard += 1) {
    const head = rest[0];
    const name = executableName(head);
    if (ASSIGNMENT.test(head) || RESERVED_WORDS.has(head)) {
      rest = rest.slice(1);
    } else if (REDIRECTION_ALONE.test(head)) {
      rest = rest.slice(2);
    } else if (REDIRECTION_WORD.test(head)) {
      rest = rest.slice(1);
    } else if (SHELLS.has(name)) {
      const flag = shellScriptFlagIndex(name, rest.slice(1));
      if (flag >= 0 && flag + 2 < rest.length) addShellLine(rest[flag + 2], walk, depth + 1);
      else if (flag >= 0) walk.opaque = true;
      break;
    } else if (name === "eval") {
      addShellLine(rest.slice(1).join(" "), walk, depth + 1);
      break;
    } else if (Object.prototype.hasOwnProperty.call(RUNNERS, name) || PLAIN_WRAPPERS.has(name)) {
      const valued = RUNNERS[name] ?? new Set<string>();
      let i = 1;
      while (i < rest.length && (rest[i].startsWith("-") || (name === "env" && ASSIGNMENT.test(rest[i])))) {
        const option = rest[i].split("=")[0];
        if (name === "env" && (option === "-S" || option === "--split-string")) {
          const script = rest[i].indexOf("=") > 0 ? rest[i].slice(rest[i].indexOf("=") + 1) : rest[i + 1];
          if (typeof script === "string") addShellLine([script, ...rest.slice(i + 2)].join(" "), walk, depth + 1);
        }
        i += valued.has(rest[i]) ? 2 : 1;
      }
      // timeout takes its duration, chroot its new root, before the command; xargs adds
      // arguments that only its input knows.
      if (name === "timeout" || name === "chroot") i += 1;
      if (name === "xargs") walk.opaque = true;
      rest = rest.slice(i);
    } else {
      break;
    }
    add(rest);
  }
  walk.segments.push({ forms, runs: rest.join(" ") });
}

function commandWalk(args: JsonObject, name: string): { command?: string; walk?: CommandWalk } {
  const walk: CommandWalk = { segments: [], opaque: false };
  const cmd = args.cmd;
  const list = args.args;
  if (typeof cmd === "string" && cmd !== "" && (name === "exec_command" || name === "start_process")) {
    if (Array.isArray(list) && list.length > 0) {
      // With an argument list no shell reads the line: the words are the program and
      // its arguments exactly.
      const words = [cmd, ...list.map((item) => (typeof item === "string" ? item : JSON.stringify(item) ?? ""))];
      addWords(words, walk, 0);
      return { command: words.join(" "), walk };
    }
    addShellLine(cmd, walk, 0);
    return { command: cmd, walk };
  }
  const command = firstText(args, COMMAND_KEYS);
  if (command === undefined) return {};
  for (const text of allTexts(args, COMMAND_KEYS)) addShellLine(text, walk, 0);
  return { command, walk };
}

export function callShape(name: string, args: unknown): CallShape {
  const a: JsonObject = isPlainObject(args) ? args : {};
  const shape: CallShape = { name };
  const { command, walk } = commandWalk(a, name);
  if (command !== undefined && walk) {
    shape.command = command;
    shape.commands = walk.segments;
    if (walk.opaque) shape.opaqueCommand = true;
  }
  const path = firstText(a, PATH_KEYS);
  if (path !== undefined) {
    shape.path = path;
    shape.paths = allTexts(a, PATH_KEYS);
  }
  const url = firstText(a, URL_KEYS);
  if (url !== undefined) shape.url = url;
  return shape;
}

// ---- Paths -----------------------------------------------------------------------------

function isAbsolute(path: string): boolean {
  return path.startsWith("/") || /^[A-Za-z]:\//.test(path);
}

// The path with "." and ".." resolved and repeated slashes joined, without touching the
// file system; relative to the root when it lies inside it. A path that climbs above the
// root keeps its climb (no rule written for the workspace matches it).
export function normalizeRulePath(path: string, root?: string): string {
  let text = path.split("\\").join("/");
  const rootText = root ? root.split("\\").join("/").replace(/\/+$/, "") : "";
  if (!isAbsolute(text) && rootText !== "") text = `${rootText}/${text}`;
  const absolute = isAbsolute(text);
  const parts: string[] = [];
  for (const part of text.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length > 0 && parts[parts.length - 1] !== "..") parts.pop();
      else if (!absolute) parts.push("..");
      continue;
    }
    parts.push(part);
  }
  const drive = /^[A-Za-z]:$/.test(parts[0] ?? "");
  const joined = (absolute && !drive ? "/" : "") + parts.join("/");
  if (rootText !== "") {
    const rootNorm = normalizeRulePath(rootText);
    if (joined === rootNorm) return "";
    const prefix = rootNorm.endsWith("/") ? rootNorm : `${rootNorm}/`;
    if (joined.startsWith(prefix)) return joined.slice(prefix.length);
  }
  return joined;
}

// Every form of the shape's paths a deny or ask rule is tested against, and the forms
// (normalised against the root) that an allow rule must cover.
function pathForms(shape: CallShape, root?: string): { any: string[]; exact: string[] } {
  const given = shape.paths && shape.paths.length > 0 ? shape.paths : shape.path !== undefined ? [shape.path] : [];
  const any: string[] = [];
  const exact: string[] = [];
  for (const path of given) {
    const raw = normaliseGlob(path);
    const normal = normalizeRulePath(path, root);
    if (any.indexOf(raw) < 0) any.push(raw);
    if (any.indexOf(normal) < 0) any.push(normal);
    exact.push(normal);
  }
  return { any, exact };
}

// ---- Matchers --------------------------------------------------------------------------

function collapse(text: string): string {
  return text.trim().split(/\s+/).join(" ");
}

export function matchesCommand(pattern: string, command: string): boolean {
  const p = collapse(pattern);
  const c = collapse(command);
  if (p === "") return false;
  if (p === "*") return true;
  const head = p.endsWith("*") ? p.slice(0, -1).replace(/\s+$/, "") : p;
  if (head === "") return true;
  return c === head || c.startsWith(`${head} `);
}

function segmentMatches(pattern: string, segment: string): boolean {
  if (segment === "") return false;
  const star = pattern.indexOf("*");
  if (star < 0) return pattern === segment;
  const pieces = pattern.split("*");
  const first = pieces[0];
  const last = pieces[pieces.length - 1];
  if (!segment.startsWith(first)) return false;
  let at = first.length;
  for (let i = 1; i < pieces.length - 1; i += 1) {
    const piece = pieces[i];
    if (piece === "") continue;
    const found = segment.indexOf(piece, at);
    if (found < 0) return false;
    at = found + piece.length;
  }
  return segment.length - last.length >= at && segment.endsWith(last);
}

function globFrom(pattern: string[], pi: number, path: string[], si: number): boolean {
  while (pi < pattern.length) {
    const part = pattern[pi];
    if (part === "**") {
      for (let skip = si; skip <= path.length; skip += 1) {
        if (globFrom(pattern, pi + 1, path, skip)) return true;
      }
      return false;
    }
    if (si >= path.length) return false;
    if (part === "*") {
      if (path[si] === "") return false;
    } else if (!segmentMatches(part, path[si])) {
      return false;
    }
    pi += 1;
    si += 1;
  }
  return si === path.length;
}

export function matchesGlob(pattern: string, path: string): boolean {
  const p = normaliseGlob(pattern);
  const target = normaliseGlob(path);
  if (p === "") return false;
  if (p === "**" || p === "*") return true;
  return globFrom(p.split("/"), 0, target.split("/"), 0);
}

function hostPart(text: string): string {
  return text.toLowerCase().replace(/:\d+$/, "").replace(/^\./, "");
}

export function matchesDomain(pattern: string, host: string): boolean {
  const p = hostPart(pattern);
  const h = hostPart(host);
  if (p === "" || h === "") return false;
  if (p === "*") return true;
  if (p.startsWith("*.")) return h.endsWith(`.${p.slice(2)}`);
  return h === p || h.endsWith(`.${p}`);
}

// The host of a url: parsed when the engine has URL, else read by hand.
export function urlHost(url: string): string {
  const URLCtor = (globalThis as { URL?: new (text: string) => { hostname: string } }).URL;
  if (URLCtor) {
    try {
      const host = new URLCtor(url).hostname;
      if (host !== "") return host.replace(/^\[|\]$/g, "");
    } catch {
      // Not a URL: read it by hand below.
    }
  }
  let rest = url.replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, "");
  rest = rest.split("/")[0];
  rest = rest.slice(rest.lastIndexOf("@") + 1);
  return rest.split(":")[0];
}

// ---- Evaluation ------------------------------------------------------------------------

// The agent may never change the permission file, nor remove or replace the folder that
// holds it: a rule that could be lifted by the agent would guarantee nothing.
const PERMISSION_FILE_RULE: PermissionRule = {
  tool: "*",
  match: { kind: "glob", value: PERMISSION_FILE },
  builtIn: true,
};
const MUTATION_TOOLS = WORKSPACE_FILE_MUTATION_TOOLS;
const SHELL_TOOLS: ReadonlySet<string> = new Set(["exec_command", "start_process", "process_write_stdin"]);

function guardsPermissionFile(path: string): boolean {
  return (
    path === ".quelvarin" ||
    path === PERMISSION_FILE ||
    path.startsWith(`${PERMISSION_FILE}/`) ||
    path.endsWith(`/${PERMISSION_FILE}`) ||
    path.endsWith("/.quelvarin") ||
    path.indexOf(`/${PERMISSION_FILE}/`) >= 0
  );
}

function touchesPermissionFile(shape: CallShape, root?: string): boolean {
  if (MUTATION_TOOLS.has(shape.name)) {
    return pathForms(shape, root).any.some(guardsPermissionFile);
  }
  if (SHELL_TOOLS.has(shape.name) && shape.command !== undefined) {
    // A shell can write anywhere; a line that names the permission file, or the
    // application's data folder where the agent settings with the hooks are stored, is
    // refused (reading them needs no shell). This catches the plain spellings only: the
    // shell is no sandbox.
    const words = (shape.commands ?? []).map((s) => s.forms.join(" ")).join(" ") + " " + shape.command;
    const slashed = words.split("\\").join("/");
    if (slashed.indexOf("permissions.json") >= 0 && slashed.indexOf(".quelvarin") >= 0) return true;
    return slashed.indexOf("com.quelvarin.dev") >= 0 || slashed.indexOf("quelvarin__agent-settings") >= 0;
  }
  return false;
}

function segmentsOf(shape: CallShape): CommandSegment[] {
  if (shape.commands) return shape.commands;
  if (shape.command === undefined) return [];
  const walk: CommandWalk = { segments: [], opaque: false };
  addShellLine(shape.command, walk, 0);
  return walk.segments;
}

function opaqueOf(shape: CallShape): boolean {
  if (shape.commands) return shape.opaqueCommand === true;
  if (shape.command === undefined) return false;
  const walk: CommandWalk = { segments: [], opaque: false };
  addShellLine(shape.command, walk, 0);
  return walk.opaque;
}

// Whether a rule matches the call. For deny and ask any form of any command or path is
// enough; an allow must cover every command as it runs and every path as normalised.
function ruleMatches(rule: PermissionRule, shape: CallShape, root: string | undefined, strict: boolean): boolean {
  if (rule.tool !== "*" && rule.tool !== shape.name) return false;
  const value = rule.match.value ?? "";
  switch (rule.match.kind) {
    case "any":
      return true;
    case "command": {
      if (shape.command === undefined) return false;
      const segments = segmentsOf(shape);
      if (strict) {
        return !opaqueOf(shape) && segments.length > 0 && segments.every((s) => matchesCommand(value, s.runs));
      }
      return matchesCommand(value, shape.command) || segments.some((s) => s.forms.some((f) => matchesCommand(value, f)));
    }
    case "glob": {
      if (shape.path === undefined) return false;
      const forms = pathForms(shape, root);
      return strict ? forms.exact.every((p) => matchesGlob(value, p)) : forms.any.some((p) => matchesGlob(value, p));
    }
    case "domain":
      return shape.url !== undefined && matchesDomain(value, urlHost(shape.url));
    case "prefix": {
      if (shape.command !== undefined) {
        const segments = segmentsOf(shape);
        if (strict) {
          if (!opaqueOf(shape) && segments.length > 0 && segments.every((s) => s.runs.startsWith(value))) return true;
        } else if (shape.command.startsWith(value) || segments.some((s) => s.forms.some((f) => f.startsWith(value)))) {
          return true;
        }
      }
      if (shape.path !== undefined) {
        const forms = pathForms(shape, root);
        if (strict ? forms.exact.every((p) => p.startsWith(value)) : forms.any.some((p) => p.startsWith(value))) {
          return true;
        }
      }
      return shape.url !== undefined && shape.url.startsWith(value);
    }
    default:
      return false;
  }
}

// A deny rule whose command (or command prefix) could be what an opaque line runs.
function couldHideIn(rule: PermissionRule, shape: CallShape): boolean {
  if (rule.tool !== "*" && rule.tool !== shape.name) return false;
  return rule.match.kind === "command" || rule.match.kind === "prefix";
}

export function evaluatePolicy(policy: PermissionPolicy, shape: CallShape): PolicyEvaluation {
  const root = policy.root;
  if (touchesPermissionFile(shape, root)) {
    return { decision: "deny", rule: PERMISSION_FILE_RULE, bucket: "deny" };
  }
  for (const rule of policy.deny) {
    if (ruleMatches(rule, shape, root, false)) return { decision: "deny", rule, bucket: "deny" };
  }
  if (shape.command !== undefined && opaqueOf(shape)) {
    const hidden = policy.deny.find((rule) => couldHideIn(rule, shape));
    if (hidden) return { decision: "ask", rule: hidden, bucket: "ask" };
  }
  for (const rule of policy.ask) {
    if (ruleMatches(rule, shape, root, false)) return { decision: "ask", rule, bucket: "ask" };
  }
  for (const rule of policy.allow) {
    if (ruleMatches(rule, shape, root, true)) return { decision: "allow", rule, bucket: "allow" };
  }
  return { decision: "ask" };
}

export function explainDecision(evaluation: PolicyEvaluation, shape: CallShape): string {
  if (evaluation.decision === "deny") {
    return `已被权限策略禁止：${shape.name}。该规则不可被自动模式绕过，需修改 .quelvarin/permissions.json 后重试。`;
  }
  if (evaluation.decision === "ask") {
    return evaluation.rule ? `该操作需要人工确认：${shape.name}` : `该操作未在允许列表中：${shape.name}`;
  }
  return "";
}
