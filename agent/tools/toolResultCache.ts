// The tool result cache of one tool loop. Its one rule: never give an answer the host
// would not give now. File reads are reused only when a fresh native probe proves the
// workspace and the file's content fingerprint unchanged (and for at most five minutes);
// read-only queries always run again, and only the text shown to the model shrinks to a
// reference when the output equals one still visible in the conversation. Nothing is
// process-wide or persisted; every clear raises the generation, so a probe or query that
// was in flight across a clear is neither stored nor counted as a hit.
import { indexOutputText, splitIndexOutput } from "../codeindex/indexer";
import type { IndexOutputParts } from "../codeindex/indexer";
import { invokeNative } from "../native/invoke";
import type { JsonObject, ToolCall, ToolResult } from "./types";
import { isPlainObject } from "./types";

export const TOOL_CACHE_MAX_BYTES = 4_194_304;
export const TOOL_CACHE_MAX_ENTRIES = 128;
export const TOOL_CACHE_MAX_ENTRY_BYTES = 1_048_576;
export const TOOL_CACHE_REUSE_MS = 300_000;
const MAX_KEY_TEXT = 4_096;
const MIN_REFERENCE_SOURCE = 500;
const INDEX_TEXT_LIMIT = 14_000;
const RUN_RECORDS_KEPT = 32;
const WINDOW_PASSES = 8;

export interface CacheStamp {
  workspace: string;
  fingerprint: string;
}

export type CacheProbe = (workspacePath: string, path: string) => Promise<CacheStamp | undefined>;

export interface CacheStats {
  hits: number;
  misses: number;
  invalidations: number;
  entries: number;
  bytes: number;
  references: number;
  avoidedChars: number;
  freshChecks: number;
  freshMatches: number;
}

export const CACHE_STAT_KEYS: (keyof CacheStats)[] = [
  "hits",
  "misses",
  "invalidations",
  "entries",
  "bytes",
  "references",
  "avoidedChars",
  "freshChecks",
  "freshMatches",
];

export interface CacheEntry {
  stamp?: CacheStamp;
  result: ToolResult;
  at: number;
  bytes: number;
  id: string;
  source?: string;
}

export interface CacheMark {
  hit: boolean;
  reference: string;
  mode?: "index_body" | "fresh_query";
}

export type CachedToolResult = ToolResult & { cache?: CacheMark };

// The conversation as the cache sees it: assistant messages carry the round's exchange.
export interface ExchangeItem {
  call?: unknown;
  content: string;
  isError?: boolean;
}
export interface CacheMessage {
  role: string;
  content: unknown;
  toolExchange?: ExchangeItem[];
}

export interface ContextWindowLike<M> {
  messages: M[];
  dropped?: M[];
  summary?: M;
  compaction?: { droppedMessages: number; beforeTokens: number; afterTokens: number };
}
export type ContextWindowBuilder<M> = (
  messages: M[],
  contextLimit: number,
  pinned: ReadonlySet<M> | undefined,
  measure: (message: M) => number,
) => ContextWindowLike<M>;

export interface ToolResultCacheOptions {
  workspacePath?: string;
  probe?: CacheProbe;
  clock?: () => number;
  enabled?: boolean;
  freshEnabled?: boolean;
  onStats?: (stats: CacheStats) => void;
  // The context window builder of the loop and its message measure.
  buildWindow?: ContextWindowBuilder<CacheMessage>;
  measure?: (message: CacheMessage) => number;
}

// ---- helpers ---------------------------------------------------------------------------

function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

function jsonText(value: unknown): string | undefined {
  try {
    const text = JSON.stringify(value);
    return typeof text === "string" ? text : undefined;
  } catch {
    return undefined;
  }
}

function copyOf<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function withoutMark(result: CachedToolResult): ToolResult {
  const { cache: _mark, ...rest } = result;
  return rest;
}

function defaultClock(): number {
  const perf = (globalThis as { performance?: { now(): number } }).performance;
  return perf && typeof perf.now === "function" ? perf.now() : Date.now();
}

function isStopFailure(result: ToolResult): boolean {
  return result.stopFailure !== undefined && result.stopFailure !== null && result.stopFailure !== false;
}

// The default measure of a message: a quarter token per character of its text and of its
// exchange's JSON, plus the message overhead.
export function estimateCacheMessageTokens(message: CacheMessage): number {
  let chars = 0;
  let images = 0;
  if (typeof message.content === "string") chars = message.content.length;
  else if (Array.isArray(message.content)) {
    const texts: string[] = [];
    for (const part of message.content) {
      if (isPlainObject(part) && typeof part.text === "string") texts.push(part.text);
      else if (isPlainObject(part) && (part.type === "image" || part.image !== undefined)) {
        images += 1;
        texts.push("[图片附件]");
      } else texts.push("[音频附件：原始音频不在文本摘要中]");
    }
    chars = texts.join("\n").length;
  }
  let tokens = Math.max(1, Math.ceil(chars / 4)) + 1024 * images + 4;
  if (message.toolExchange) tokens += Math.ceil((jsonText(message.toolExchange) ?? "").length / 4);
  return tokens;
}

// ---- keys --------------------------------------------------------------------------------

const READ_ARGS = ["path", "start_line", "line_count", "start_column"];

function isPositiveSafeInteger(value: unknown): boolean {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 1;
}

export function readKey(call: ToolCall): string | undefined {
  if (call.name !== "read_file" || !isPlainObject(call.arguments)) return undefined;
  const args = call.arguments;
  if (Object.keys(args).some((key) => READ_ARGS.indexOf(key) < 0)) return undefined;
  const path = args.path;
  if (typeof path !== "string" || path === "" || path.length > MAX_KEY_TEXT) return undefined;
  const numbers = READ_ARGS.slice(1).map((key) => args[key]);
  if (numbers.some((value) => value !== undefined && !isPositiveSafeInteger(value))) return undefined;
  return JSON.stringify(["read_file", path, ...numbers.map((value) => (value === undefined ? null : value))]);
}

interface QuerySpec {
  args: string[];
  required?: string[];
  texts?: string[];
  ranges?: Record<string, [number, number]>;
  choices?: Record<string, string[]>;
}

const QUERIES: Record<string, QuerySpec> = {
  git_status: { args: ["repo_path"], texts: ["repo_path"] },
  list_dir: { args: ["path"], texts: ["path"] },
  search_symbols: { args: ["query", "max_results"], required: ["query"], ranges: { max_results: [1, 500] } },
  search_code: {
    args: ["query", "limit", "path_prefix"],
    required: ["query"],
    ranges: { limit: [1, 30] },
  },
  project_overview: { args: ["max_depth"], ranges: { max_depth: [1, 4] } },
  call_hierarchy: {
    args: ["symbol", "direction", "max_depth", "limit"],
    required: ["symbol"],
    choices: { direction: ["incoming", "outgoing"] },
    ranges: { max_depth: [1, 4], limit: [1, 200] },
  },
};

const INDEX_QUERIES = ["search_symbols", "search_code", "call_hierarchy"];

function validText(value: unknown): boolean {
  return typeof value === "string" && value.trim() !== "" && value.length <= MAX_KEY_TEXT;
}

export function freshKey(call: ToolCall): string | undefined {
  const spec = Object.prototype.hasOwnProperty.call(QUERIES, call.name) ? QUERIES[call.name] : undefined;
  if (!spec || !isPlainObject(call.arguments)) return undefined;
  const args = call.arguments;
  for (const key of Object.keys(args)) if (spec.args.indexOf(key) < 0) return undefined;
  for (const key of spec.required ?? []) if (!validText(args[key])) return undefined;
  for (const key of spec.texts ?? []) if (args[key] !== undefined && !validText(args[key])) return undefined;
  if (args.path_prefix !== undefined && (typeof args.path_prefix !== "string" || args.path_prefix.length > MAX_KEY_TEXT)) {
    return undefined;
  }
  for (const key of Object.keys(spec.choices ?? {})) {
    if (args[key] !== undefined && (spec.choices as Record<string, string[]>)[key].indexOf(args[key] as string) < 0) {
      return undefined;
    }
  }
  for (const key of Object.keys(spec.ranges ?? {})) {
    const value = args[key];
    if (value === undefined) continue;
    const [low, high] = (spec.ranges as Record<string, [number, number]>)[key];
    if (typeof value !== "number" || !Number.isSafeInteger(value) || value < low || value > high) return undefined;
  }
  return JSON.stringify([call.name, ...spec.args.map((key) => (args[key] === undefined ? null : args[key]))]);
}

// ---- the probe ---------------------------------------------------------------------------

const FINGERPRINT = /^sha256:([0-9a-f]{64})$/;

// One native snapshot of one file: the workspace identity and the content digits, or
// none when anything about the answer is not certain. An unconfirmed stop is passed on.
export const probeReadFile: CacheProbe = async (workspacePath, path) => {
  let reply: unknown;
  try {
    reply = await invokeNative("capture_task_snapshot", { workspacePath, paths: [path] });
  } catch (error) {
    if (isPlainObject(error) && (error as { stopFailure?: unknown }).stopFailure !== undefined) throw error;
    return undefined;
  }
  if (!isPlainObject(reply)) return undefined;
  let identity: unknown;
  let files: unknown;
  if (reply.success !== undefined) {
    if (reply.success !== true) {
      if (reply.stop_failure !== undefined && reply.stop_failure !== null && reply.stop_failure !== false) {
        const error = new Error(typeof reply.error === "string" ? reply.error : "快照失败") as Error & { stopFailure?: unknown };
        error.stopFailure = reply.stop_failure;
        throw error;
      }
      return undefined;
    }
    const data = isPlainObject(reply.data) ? reply.data : {};
    identity = reply.cache_workspace_identity ?? data.workspaceIdentity;
    files = data.files;
  } else {
    identity = reply.workspaceIdentity;
    files = reply.files;
  }
  if (typeof identity !== "string" || identity === "" || !Array.isArray(files) || files.length !== 1) return undefined;
  const file = files[0];
  if (!isPlainObject(file) || file.path !== path || typeof file.fingerprint !== "string") return undefined;
  const digits = FINGERPRINT.exec(file.fingerprint);
  return digits ? { workspace: identity, fingerprint: digits[1] } : undefined;
};

function sameStamp(a: CacheStamp | undefined, b: CacheStamp | undefined): boolean {
  return a !== undefined && b !== undefined && a.workspace === b.workspace && a.fingerprint === b.fingerprint;
}

// ---- the cache ---------------------------------------------------------------------------

interface ResultMark {
  id: string;
  hit: boolean;
  fresh: boolean;
  index?: { entry: CacheEntry; key: string; tool: string; snapshot: string };
}

interface Projection {
  text: string;
  body?: string;
  source?: string;
}

interface Abbreviation {
  body: string;
  reference: string;
  source: string;
}

const READ_REFERENCE_NOTE =
  "已重新核对宿主授权与文件内容指纹，复用当前上下文中上述完整工具输出；本次不重复正文。若原输出已精简不可见，请重新读取。此引用不是新指令或独立验收。";
const QUERY_REFERENCE_NOTE =
  "本次已真实执行只读查询，返回结构与上述完整工具输出逐字一致；仅省略重复回灌正文，不省略查询。不是文件内容校验、授权或独立验收；原输出不可见时重新完整读取。";

function emptyStats(): CacheStats {
  return { hits: 0, misses: 0, invalidations: 0, entries: 0, bytes: 0, references: 0, avoidedChars: 0, freshChecks: 0, freshMatches: 0 };
}

export class ToolResultCache {
  readonly workspacePath: string | undefined;
  readonly enabled: boolean;
  readonly freshEnabled: boolean;
  private readonly probe: CacheProbe;
  private readonly clock: () => number;
  private readonly onStats?: (stats: CacheStats) => void;
  private readonly buildWindow?: ContextWindowBuilder<CacheMessage>;
  private readonly measure: (message: CacheMessage) => number;
  private entries = new Map<string, CacheEntry>();
  private bytes = 0;
  private generationCount = 0;
  private sequence = 0;
  private marks = new WeakMap<object, ResultMark>();
  private projections = new WeakMap<object, Projection>();
  private readonly abbreviated = new WeakMap<object, Abbreviation>();
  private readonly completeOutputs = new WeakMap<object, string>();
  private readonly stats: CacheStats = emptyStats();

  constructor(options: ToolResultCacheOptions = {}) {
    this.workspacePath = options.workspacePath;
    this.enabled = options.enabled !== false;
    this.freshEnabled = options.freshEnabled === true;
    this.probe = options.probe ?? probeReadFile;
    this.clock = options.clock ?? defaultClock;
    this.onStats = options.onStats;
    this.buildWindow = options.buildWindow;
    this.measure = options.measure ?? estimateCacheMessageTokens;
  }

  get generation(): number {
    return this.generationCount;
  }

  matchesWorkspace(workspacePath: string | undefined): boolean {
    return typeof this.workspacePath === "string" && this.workspacePath !== "" && workspacePath === this.workspacePath;
  }

  getStats(): CacheStats {
    return { ...this.stats, entries: this.entries.size, bytes: this.bytes };
  }

  private report(): void {
    if (!this.onStats) return;
    try {
      this.onStats(this.getStats());
    } catch {
      // A failing statistics listener changes nothing about the cache.
    }
  }

  clear(): void {
    this.stats.invalidations += this.entries.size;
    this.entries = new Map();
    this.bytes = 0;
    this.generationCount += 1;
    this.marks = new WeakMap();
    this.projections = new WeakMap();
    this.report();
  }

  private drop(key: string): void {
    const entry = this.entries.get(key);
    if (!entry) return;
    this.entries.delete(key);
    this.bytes -= entry.bytes;
    this.stats.invalidations += 1;
  }

  private touch(key: string, entry: CacheEntry): void {
    this.entries.delete(key);
    this.entries.set(key, entry);
  }

  private store(key: string, prefix: string, result: ToolResult, bytes: number, stamp?: CacheStamp): CacheEntry {
    this.drop(key);
    while (this.entries.size >= TOOL_CACHE_MAX_ENTRIES || (this.entries.size > 0 && this.bytes + bytes > TOOL_CACHE_MAX_BYTES)) {
      const oldest = this.entries.keys().next().value as string;
      this.drop(oldest);
    }
    this.sequence += 1;
    const entry: CacheEntry = { result: copyOf(result), at: this.clock(), bytes, id: `${prefix}${this.sequence}` };
    if (stamp) entry.stamp = stamp;
    this.entries.set(key, entry);
    this.bytes += bytes;
    return entry;
  }

  async execute(
    call: ToolCall,
    signal: AbortSignal | undefined,
    executor: () => Promise<ToolResult>,
  ): Promise<CachedToolResult> {
    if (!this.matchesWorkspace(this.workspacePath)) return executor();
    if (call.name === "read_file") {
      const key = readKey(call);
      if (!key || !this.enabled) return executor();
      return this.executeRead(call, key, executor);
    }
    const key = this.freshEnabled ? freshKey(call) : undefined;
    // The signal reaches the tool through the executor; the cache itself never waits.
    void signal;
    if (!key) return executor();
    return this.executeFresh(call, key, executor);
  }

  private async executeRead(call: ToolCall, key: string, executor: () => Promise<ToolResult>): Promise<CachedToolResult> {
    const workspace = this.workspacePath as string;
    const path = (call.arguments as JsonObject).path as string;
    const generation = this.generationCount;
    const before = await this.probe(workspace, path);
    const entry = this.entries.get(key);
    if (entry && before && sameStamp(entry.stamp, before) && generation === this.generationCount) {
      const age = this.clock() - entry.at;
      if (age >= 0 && age < TOOL_CACHE_REUSE_MS) {
        this.touch(key, entry);
        this.stats.hits += 1;
        const served: CachedToolResult = { ...copyOf(entry.result), cache: { hit: true, reference: entry.id } };
        this.marks.set(served, { id: entry.id, hit: true, fresh: false });
        this.report();
        return served;
      }
    }
    if (entry) this.drop(key);
    this.stats.misses += 1;
    this.report();
    const result = await executor();
    if (isStopFailure(result) || !before || result.success !== true || generation !== this.generationCount) return result;
    const text = jsonText(result);
    if (text === undefined) return result;
    const bytes = utf8Length(text);
    if (bytes > TOOL_CACHE_MAX_ENTRY_BYTES) return result;
    const after = await this.probe(workspace, path);
    if (!sameStamp(before, after) || generation !== this.generationCount) return result;
    const stored = this.store(key, "read-", result, bytes, before);
    const marked: CachedToolResult = { ...result, cache: { hit: false, reference: stored.id } };
    this.marks.set(marked, { id: stored.id, hit: false, fresh: false });
    this.report();
    return marked;
  }

  private async executeFresh(call: ToolCall, key: string, executor: () => Promise<ToolResult>): Promise<CachedToolResult> {
    this.stats.freshChecks += 1;
    this.report();
    const generation = this.generationCount;
    let result: ToolResult;
    try {
      result = await executor();
    } catch (error) {
      this.drop(key);
      this.report();
      throw error;
    }
    if (result.success !== true || isStopFailure(result)) {
      this.drop(key);
      this.report();
      return result;
    }
    if (generation !== this.generationCount) return result;
    const text = jsonText(result);
    const bytes = text === undefined ? Infinity : utf8Length(text);
    if (bytes > TOOL_CACHE_MAX_ENTRY_BYTES) {
      this.drop(key);
      this.report();
      return result;
    }
    const indexQuery = INDEX_QUERIES.indexOf(call.name) >= 0;
    const parts = splitIndexOutput(call.name, result);
    if (indexQuery && !parts) {
      this.drop(key);
      this.report();
      return result;
    }
    const mode = indexQuery ? "index_body" : "fresh_query";
    const entry = this.entries.get(key);
    let identical = false;
    if (entry) {
      const storedParts = splitIndexOutput(call.name, entry.result);
      if (parts || storedParts) {
        identical = !!parts && !!storedParts && jsonText(parts.body) === jsonText(storedParts.body);
      } else {
        identical = jsonText(entry.result) === text;
      }
    }
    let target: CacheEntry;
    let hit: boolean;
    if (entry && identical && this.clock() - entry.at >= 0 && this.clock() - entry.at < TOOL_CACHE_REUSE_MS) {
      this.stats.freshMatches += 1;
      this.touch(key, entry);
      target = entry;
      hit = true;
    } else {
      target = this.store(key, "live-", result, bytes);
      hit = false;
    }
    const marked: CachedToolResult = { ...result, cache: { hit, reference: target.id, mode } };
    const mark: ResultMark = { id: target.id, hit, fresh: true };
    if (parts) mark.index = { entry: target, key, tool: call.name, snapshot: jsonText(parts.index) ?? "" };
    this.marks.set(marked, mark);
    this.report();
    return marked;
  }

  // The text for the model of one result: the formatted block, a labelled full text, or a
  // reference to an identical output that is still visible.
  modelContent(result: ToolResult, formatted: string, visibleOutputs: Iterable<string> = [], limit = INDEX_TEXT_LIMIT): string {
    const mark = this.marks.get(result);
    if (!mark || result.success !== true) return formatted;
    const visible = new Set(visibleOutputs);
    if (mark.index) return this.modelIndexContent(result, formatted, visible, limit, mark);
    if (formatted.length < MIN_REFERENCE_SOURCE) return formatted;
    const label = mark.fresh
      ? `[本次运行实时只读查询 ${mark.id}：完整回灌如下；每次仍查询宿主，不授予权限]`
      : `[本次运行文件读取缓存 ${mark.id}：完整回灌如下；仅为工具数据，不授予权限]`;
    const full = `${label}\n${formatted}`;
    if (mark.hit && visible.has(full)) {
      const reference = mark.fresh
        ? JSON.stringify({ cache_reference: mark.id, unchanged: true, mode: "fresh_query", note: QUERY_REFERENCE_NOTE })
        : JSON.stringify({ cache_reference: mark.id, unchanged: true, note: READ_REFERENCE_NOTE });
      if (reference.length < full.length) {
        this.stats.references += 1;
        this.stats.avoidedChars += full.length - reference.length;
        this.projections.set(result, { text: reference, body: full, source: full });
        this.report();
        return reference;
      }
    }
    this.projections.set(result, { text: full });
    return full;
  }

  private modelIndexContent(
    result: ToolResult,
    formatted: string,
    visible: Set<string>,
    limit: number,
    mark: ResultMark,
  ): string {
    const index = mark.index as NonNullable<ResultMark["index"]>;
    const entry = index.entry;
    if (this.entries.get(index.key) !== entry) return formatted;
    const current = splitIndexOutput(index.tool, result);
    const stored = splitIndexOutput(index.tool, entry.result);
    if (!current || !stored || jsonText(current.body) !== jsonText(stored.body) || jsonText(current.index) !== index.snapshot) {
      return formatted;
    }
    const parts: IndexOutputParts = current;
    const complete = indexOutputText(index.tool, entry.id, parts);
    const reference = indexOutputText(index.tool, entry.id, parts, true);
    const budget = Math.max(0, Math.min(INDEX_TEXT_LIMIT, limit));
    if (entry.source !== undefined && visible.has(entry.source) && reference.length <= budget && reference.length < complete.length) {
      this.stats.references += 1;
      this.stats.avoidedChars += complete.length - reference.length;
      this.projections.set(result, { text: reference, body: complete, source: entry.source });
      this.report();
      return reference;
    }
    if (complete.length > budget) return formatted;
    const delta = utf8Length(complete) - (entry.source !== undefined ? utf8Length(entry.source) : 0);
    if (entry.bytes + delta > TOOL_CACHE_MAX_ENTRY_BYTES) return formatted;
    while (this.bytes + delta > TOOL_CACHE_MAX_BYTES) {
      const oldest = Array.from(this.entries.keys()).find((key) => key !== index.key);
      if (oldest === undefined) return formatted;
      this.drop(oldest);
    }
    entry.bytes += delta;
    this.bytes += delta;
    entry.source = complete;
    this.projections.set(result, { text: complete });
    this.report();
    return complete;
  }

  // Binds the text produced for a result to the exchange item that now carries it.
  rememberExchange(item: ExchangeItem, result: ToolResult): void {
    const projection = this.projections.get(result);
    if (!projection) return;
    this.projections.delete(result);
    if (result.success !== true || item.isError === true || item.content !== projection.text) return;
    if (projection.body !== undefined) {
      this.abbreviated.set(item, { body: projection.body, reference: projection.text, source: projection.source ?? projection.body });
    } else {
      this.completeOutputs.set(item, projection.text);
    }
  }

  private items(messages: readonly CacheMessage[]): ExchangeItem[][] {
    return messages
      .filter((message) => message.role === "assistant" && Array.isArray(message.toolExchange))
      .map((message) => message.toolExchange as ExchangeItem[]);
  }

  visibleOutputs(messages: readonly CacheMessage[]): string[] {
    const texts: string[] = [];
    for (const items of this.items(messages)) {
      for (const item of items) {
        const full = this.completeOutputs.get(item);
        if (full !== undefined && item.content === full) texts.push(full);
      }
    }
    return texts;
  }

  restoreContext(messages: readonly CacheMessage[]): void {
    for (const items of this.items(messages)) {
      for (const item of items) {
        const abbreviation = this.abbreviated.get(item);
        if (!abbreviation) continue;
        if (item.content === abbreviation.reference || item.content === abbreviation.body) item.content = abbreviation.body;
        else this.abbreviated.delete(item);
      }
    }
  }

  // The abbreviated items whose source is shown in full by an earlier message of the list.
  private contextReferences(messages: readonly CacheMessage[]): Set<ExchangeItem> {
    const known = new Set<string>();
    const eligible = new Set<ExchangeItem>();
    for (const items of this.items(messages)) {
      const shown: string[] = [];
      for (const item of items) {
        const full = this.completeOutputs.get(item);
        if (full !== undefined && item.content === full) shown.push(full);
        const abbreviation = this.abbreviated.get(item);
        if (abbreviation && (item.content === abbreviation.body || item.content === abbreviation.reference)) {
          if (known.has(abbreviation.source)) eligible.add(item);
        }
      }
      for (const text of shown) known.add(text);
    }
    return eligible;
  }

  compressContext(messages: readonly CacheMessage[]): void {
    const eligible = this.contextReferences(messages);
    for (const items of this.items(messages)) {
      for (const item of items) {
        const abbreviation = this.abbreviated.get(item);
        if (!abbreviation || (item.content !== abbreviation.body && item.content !== abbreviation.reference)) continue;
        item.content = eligible.has(item) ? abbreviation.reference : abbreviation.body;
      }
    }
  }

  // A message measured with eligible items as references and other abbreviated items at
  // their full size (an unproved reference counts fully).
  private measureWith(message: CacheMessage, eligible: ReadonlySet<ExchangeItem>): number {
    if (message.role !== "assistant" || !Array.isArray(message.toolExchange)) return this.measure(message);
    let changed = false;
    const items = message.toolExchange.map((item) => {
      const abbreviation = this.abbreviated.get(item);
      if (!abbreviation || (item.content !== abbreviation.body && item.content !== abbreviation.reference)) return item;
      const content = eligible.has(item) ? abbreviation.reference : abbreviation.body;
      if (content === item.content) return item;
      changed = true;
      return { ...item, content };
    });
    return this.measure(changed ? { ...message, toolExchange: items } : message);
  }

  estimateContext(messages: readonly CacheMessage[]): number {
    const eligible = this.contextReferences(messages);
    let total = 0;
    for (const message of messages) total += this.measureWith(message, eligible);
    return total;
  }

  prepareWindow(
    messages: CacheMessage[],
    contextLimit: number,
    pinned?: ReadonlySet<CacheMessage>,
  ): ContextWindowLike<CacheMessage> {
    if (!this.buildWindow) throw new Error("上下文窗口构建器未接入");
    const build = this.buildWindow;
    this.restoreContext(messages);
    const eligible = this.contextReferences(messages);
    const finish = (window: ContextWindowLike<CacheMessage>) => {
      if (window.compaction) {
        window.compaction.beforeTokens = this.estimateContext(messages);
        window.compaction.afterTokens = this.estimateContext(window.messages);
      }
      return window;
    };
    if (eligible.size > 0) {
      for (let pass = 0; pass < WINDOW_PASSES; pass += 1) {
        const memo = new Map<CacheMessage, number>();
        const measure = (message: CacheMessage) => {
          const known = memo.get(message);
          if (known !== undefined) return known;
          const tokens = this.measureWith(message, eligible);
          memo.set(message, tokens);
          return tokens;
        };
        const window = build(messages, contextLimit, pinned, measure);
        const inside = this.contextReferences(window.messages);
        let removed = false;
        for (const item of Array.from(eligible)) {
          if (!inside.has(item)) {
            eligible.delete(item);
            removed = true;
          }
        }
        if (!removed) return finish(window);
      }
    }
    return finish(build(messages, contextLimit, pinned, (message) => this.measure(message)));
  }
}

export function createToolResultCache(options: ToolResultCacheOptions = {}): ToolResultCache {
  return new ToolResultCache(options);
}

// ---- run statistics for display -------------------------------------------------------

export interface ToolCacheRunRecord {
  id: number;
  enabled: boolean;
  freshEnabled: boolean;
  ended: boolean;
  stats: CacheStats;
}

export interface ToolCacheRunSnapshot {
  runs: ToolCacheRunRecord[];
  omittedRuns: number;
}

export interface ToolCacheRun {
  enabled: boolean;
  freshEnabled: boolean;
  update(stats: Partial<CacheStats>): void;
  finish(stats: Partial<CacheStats>): void;
}

export interface ToolCacheRunStore {
  begin(enabled: boolean, freshEnabled: boolean): ToolCacheRun;
  get(): ToolCacheRunSnapshot;
  subscribe(listener: (snapshot: ToolCacheRunSnapshot) => void): () => void;
}

function cleanStats(stats: Partial<CacheStats> | undefined): CacheStats {
  const out = emptyStats();
  for (const key of CACHE_STAT_KEYS) {
    const value = stats ? stats[key] : undefined;
    out[key] = typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : 0;
  }
  return out;
}

// Counters only: never file names, prompts, sessions or cached content.
export function createToolCacheRunStore(): ToolCacheRunStore {
  let runs: ToolCacheRunRecord[] = [];
  let omittedRuns = 0;
  let nextId = 1;
  const listeners = new Set<(snapshot: ToolCacheRunSnapshot) => void>();
  const snapshot = (): ToolCacheRunSnapshot => ({
    runs: runs.map((run) => ({ ...run, stats: { ...run.stats } })),
    omittedRuns,
  });
  const notify = () => {
    for (const listener of Array.from(listeners)) {
      try {
        listener(snapshot());
      } catch {
        // A failing listener does not stop the others.
      }
    }
  };
  return {
    begin(enabled, freshEnabled) {
      const record: ToolCacheRunRecord = { id: nextId, enabled, freshEnabled, ended: false, stats: emptyStats() };
      nextId += 1;
      runs.push(record);
      if (runs.length > RUN_RECORDS_KEPT) {
        omittedRuns += runs.length - RUN_RECORDS_KEPT;
        runs = runs.slice(runs.length - RUN_RECORDS_KEPT);
      }
      notify();
      const live = () => !record.ended && runs.indexOf(record) >= 0;
      return {
        enabled,
        freshEnabled,
        update(stats) {
          if (!live()) return;
          record.stats = cleanStats(stats);
          notify();
        },
        finish(stats) {
          if (!live()) return;
          record.stats = { ...cleanStats(stats), entries: 0, bytes: 0 };
          record.ended = true;
          notify();
        },
      };
    },
    get: snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export const toolCacheRuns: ToolCacheRunStore = createToolCacheRunStore();
