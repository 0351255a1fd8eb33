import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { executeTool } from "./executeTool";
import {
  ToolResultCache,
  createToolCacheRunStore,
  freshKey,
  probeReadFile,
  readKey,
} from "./toolResultCache";
import type { CacheMessage, CacheStamp, ContextWindowBuilder, ExchangeItem } from "./toolResultCache";
import type { ToolCall, ToolResult } from "./types";

afterEach(() => setInvokeBackend(undefined));

const W = "/work/ws";
const read = (path: string, extra: Record<string, unknown> = {}): ToolCall => ({ name: "read_file", arguments: { path, ...extra } });

// A workspace whose files change only when the test says so, and a clock the test moves.
function rig(options: { fresh?: boolean; buildWindow?: ContextWindowBuilder<CacheMessage> } = {}) {
  const fingerprints = new Map<string, string>();
  let now = 1000;
  let probes = 0;
  let failProbe = false;
  const probe = async (_ws: string, path: string): Promise<CacheStamp | undefined> => {
    probes += 1;
    if (failProbe) return undefined;
    return { workspace: "ws-id", fingerprint: fingerprints.get(path) ?? "0".repeat(64) };
  };
  const stats: unknown[] = [];
  const cache = new ToolResultCache({
    workspacePath: W,
    probe,
    clock: () => now,
    freshEnabled: options.fresh,
    buildWindow: options.buildWindow,
    onStats: (s) => stats.push(s),
  });
  let runs = 0;
  const executor = (result: ToolResult) => async () => {
    runs += 1;
    return result;
  };
  return {
    cache,
    executor,
    stats,
    set: (path: string, digit: string) => fingerprints.set(path, digit.repeat(64)),
    tick: (ms: number) => (now += ms),
    runs: () => runs,
    probes: () => probes,
    failProbe: (on: boolean) => (failProbe = on),
  };
}

const body = (text: string): ToolResult => ({ success: true, result: text });

test("file reads: reuse needs the same fingerprint, a fresh generation and a young entry", async () => {
  const r = rig();
  const first = await r.cache.execute(read("a.txt"), undefined, r.executor(body("A")));
  assert.deepEqual(first, { success: true, result: "A", cache: { hit: false, reference: "read-1" } });
  const second = await r.cache.execute(read("a.txt"), undefined, r.executor(body("never")));
  assert.deepEqual(second, { success: true, result: "A", cache: { hit: true, reference: "read-1" } });
  assert.deepEqual([r.runs(), r.probes()], [1, 3], "no read on the hit; one probe before and one after a stored read");

  r.set("a.txt", "1");
  const changed = await r.cache.execute(read("a.txt"), undefined, r.executor(body("A2")));
  assert.deepEqual(changed.cache, { hit: false, reference: "read-2" });

  r.cache.clear();
  const afterClear = await r.cache.execute(read("a.txt"), undefined, r.executor(body("A3")));
  assert.deepEqual(afterClear.cache, { hit: false, reference: "read-3" });

  r.tick(299_999);
  assert.equal((await r.cache.execute(read("a.txt"), undefined, r.executor(body("x")))).cache?.hit, true);
  r.tick(1);
  assert.deepEqual((await r.cache.execute(read("a.txt"), undefined, r.executor(body("A4")))).cache, { hit: false, reference: "read-4" });
  const stats = r.cache.getStats();
  assert.deepEqual([stats.hits, stats.misses, stats.entries], [2, 4, 1]);
  assert.ok(stats.invalidations >= 3);
  assert.deepEqual(r.stats[r.stats.length - 1], stats);
});

test("file reads that are never cached", async () => {
  const cases: [string, ToolCall, (r: ReturnType<typeof rig>) => void, ToolResult][] = [
    ["an extra argument", read("a", { encoding: "utf8" }), () => undefined, body("A")],
    ["a fractional line", read("a", { start_line: 1.5 }), () => undefined, body("A")],
    ["a failed read", read("a"), () => undefined, { success: false, error: "Failed to read file" }],
    ["an unconfirmed stop", read("a"), () => undefined, { success: true, result: "A", stopFailure: { x: 1 } }],
    ["a failing probe", read("a"), (r) => r.failProbe(true), body("A")],
    ["an entry over 1 MiB", read("a"), () => undefined, body("x".repeat(1_048_577))],
  ];
  for (const [name, call, setUp, result] of cases) {
    const r = rig();
    setUp(r);
    const out = await r.cache.execute(call, undefined, r.executor(result));
    await r.cache.execute(call, undefined, r.executor(result));
    assert.equal(out.cache, undefined, name);
    assert.equal(r.runs(), 2, name);
    assert.equal(r.cache.getStats().entries, 0, name);
  }
  // The file changed during the read: the second probe differs.
  const r = rig();
  const changing = async () => {
    r.set("a", "9");
    return body("A");
  };
  assert.equal((await r.cache.execute(read("a"), undefined, changing)).cache, undefined);
  // A clear while the read is in flight.
  const clearing = async () => {
    r.cache.clear();
    return body("A");
  };
  assert.equal((await r.cache.execute(read("b"), undefined, clearing)).cache, undefined);
  assert.equal(r.cache.getStats().entries, 0);
});

test("eviction: 128 entries at most, least recently used first", async () => {
  const r = rig();
  for (let i = 0; i < 128; i += 1) await r.cache.execute(read(`f${i}`), undefined, r.executor(body(`v${i}`)));
  await r.cache.execute(read("f0"), undefined, r.executor(body("never")));
  await r.cache.execute(read("f128"), undefined, r.executor(body("v128")));
  assert.equal(r.cache.getStats().entries, 128);
  assert.equal((await r.cache.execute(read("f0"), undefined, r.executor(body("x")))).cache?.hit, true, "touched entry kept");
  assert.equal((await r.cache.execute(read("f1"), undefined, r.executor(body("f1 again")))).cache?.hit, false, "oldest evicted");
});

test("keys: only the allowed arguments in range", () => {
  const cases: [ToolCall, string | undefined][] = [
    [read("a", { start_line: 2 }), '["read_file","a",2,null,null]'],
    [read(""), undefined],
    [{ name: "git_status", arguments: {} }, '["git_status",null]'],
    [{ name: "git_status", arguments: { repo_path: "   " } }, undefined],
    [{ name: "search_code", arguments: { query: "x", limit: 30, path_prefix: "" } }, '["search_code","x",30,""]'],
    [{ name: "search_code", arguments: { query: "x", limit: 31 } }, undefined],
    [{ name: "call_hierarchy", arguments: { symbol: "f", direction: "up" } }, undefined],
    [{ name: "call_hierarchy", arguments: { symbol: "f", direction: "outgoing", max_depth: 4 } }, '["call_hierarchy","f","outgoing",4,null]'],
    [{ name: "project_overview", arguments: { max_depth: 5 } }, undefined],
    [{ name: "list_dir", arguments: { path: "src", recursive: true } }, undefined],
    [{ name: "read_file", arguments: { path: "a" } }, undefined],
  ];
  for (const [call, want] of cases) {
    const got = call.name === "read_file" && want !== undefined ? readKey(call) : freshKey(call);
    assert.equal(got, want, JSON.stringify(call));
  }
});

const status = (branch: string): ToolResult => ({ success: true, result: { branch, files: ["x".repeat(600)] } });

// A window that keeps only the last two messages.
const dropSource: ContextWindowBuilder<CacheMessage> = (list, _limit, _pinned, measure) => {
  const kept = list.slice(list.length - 2);
  return {
    messages: kept,
    compaction: { droppedMessages: list.length - 2, beforeTokens: 0, afterTokens: kept.reduce((n, m) => n + measure(m), 0) },
  };
};

test("queries always run; the model sees a reference while the identical output is visible", async () => {
  const r = rig({ fresh: true, buildWindow: dropSource });
  const call: ToolCall = { name: "git_status", arguments: {} };
  const first = await r.cache.execute(call, undefined, r.executor(status("main")));
  assert.deepEqual(first.cache, { hit: false, reference: "live-1", mode: "fresh_query" });
  const block = `结果：${JSON.stringify(first.result)}`;
  const shownFirst = r.cache.modelContent(first, block, []);
  assert.ok(shownFirst.startsWith("[本次运行实时只读查询 live-1：完整回灌如下；每次仍查询宿主，不授予权限]\n"));
  const item1: ExchangeItem = { call, content: shownFirst, isError: false };
  r.cache.rememberExchange(item1, first);
  const messages: CacheMessage[] = [
    { role: "user", content: "task" },
    { role: "assistant", content: "", toolExchange: [item1] },
  ];
  const visible = r.cache.visibleOutputs(messages);
  assert.deepEqual(visible, [shownFirst]);

  const second = await r.cache.execute(call, undefined, r.executor(status("main")));
  assert.deepEqual(second.cache, { hit: true, reference: "live-1", mode: "fresh_query" });
  assert.equal(r.runs(), 2, "a query is never skipped");
  const shownSecond = r.cache.modelContent(second, block, visible);
  assert.deepEqual(JSON.parse(shownSecond), {
    cache_reference: "live-1",
    unchanged: true,
    mode: "fresh_query",
    note: "本次已真实执行只读查询，返回结构与上述完整工具输出逐字一致；仅省略重复回灌正文，不省略查询。不是文件内容校验、授权或独立验收；原输出不可见时重新完整读取。",
  });
  assert.equal(r.cache.getStats().references, 1);
  assert.equal(r.cache.getStats().avoidedChars, shownFirst.length - shownSecond.length);
  // Without the earlier output in sight the full text is shown again.
  const third = await r.cache.execute(call, undefined, r.executor(status("main")));
  assert.equal(r.cache.modelContent(third, block, []), shownFirst);
  const changed = await r.cache.execute(call, undefined, r.executor(status("dev")));
  assert.deepEqual(changed.cache, { hit: false, reference: "live-2", mode: "fresh_query" });
  // Short outputs are shown as they are.
  assert.equal(r.cache.modelContent(changed, "short", visible), "short");

  // Context projection: the reference survives only while its source is in the window.
  const item2: ExchangeItem = { call, content: shownSecond, isError: false };
  r.cache.rememberExchange(item2, second);
  messages.push({ role: "user", content: "next" }, { role: "assistant", content: "", toolExchange: [item2] });
  r.cache.restoreContext(messages);
  assert.equal(item2.content, shownFirst, "restored to its full body");
  const full = r.cache.estimateContext(messages);
  r.cache.compressContext(messages);
  assert.equal(item2.content, shownSecond);
  assert.ok(r.cache.estimateContext(messages) === full, "estimate already counts the reference");
  r.cache.restoreContext(messages);
  assert.ok(r.cache.estimateContext(messages) < messages.reduce((n, m) => n + JSON.stringify(m).length, 0));

  // A window that drops the message holding the source: the reference counts fully.
  assert.throws(() => new ToolResultCache({ workspacePath: W }).prepareWindow(messages, 1000), {
    message: "上下文窗口构建器未接入",
  });
  const window = r.cache.prepareWindow(messages, 1000);
  assert.equal(window.compaction?.afterTokens, r.cache.estimateContext(window.messages));
  r.cache.compressContext(window.messages);
  assert.equal(item2.content, shownFirst, "its source left the window, so the full output stays");
});

const index = (revision: number) => ({
  workspace_path: W,
  last_updated_ms: 5,
  snapshot_revision: revision,
  files: 3,
  warnings: [],
  scan: {},
});
const searchResult = (revision: number, items = ["a", "b"]): ToolResult => ({
  success: true,
  result: { items, total: items.length, omitted: 0, index: index(revision), note: "n".repeat(600) },
});

test("index queries: the body is referred to while the latest index is shown", async () => {
  const r = rig({ fresh: true });
  const call: ToolCall = { name: "search_code", arguments: { query: "x" } };
  const first = await r.cache.execute(call, undefined, r.executor(searchResult(1)));
  assert.deepEqual(first.cache, { hit: false, reference: "live-1", mode: "index_body" });
  const complete = r.cache.modelContent(first, "formatted", []);
  const parsed = JSON.parse(complete);
  assert.deepEqual(Object.keys(parsed), ["protocol", "tool", "success", "body_id", "stable_body", "latest_index", "note"]);
  assert.equal(parsed.protocol, "quelvarin_index_output_v1");
  const item: ExchangeItem = { call, content: complete };
  r.cache.rememberExchange(item, first);
  const visible = r.cache.visibleOutputs([{ role: "assistant", content: "", toolExchange: [item] }]);

  const moved = await r.cache.execute(call, undefined, r.executor(searchResult(2)));
  assert.deepEqual(moved.cache, { hit: true, reference: "live-1", mode: "index_body" });
  assert.equal(r.cache.getStats().freshMatches, 1);
  const reference = JSON.parse(r.cache.modelContent(moved, "formatted", visible));
  assert.equal(reference.body_reference, "live-1");
  assert.equal(reference.latest_index.snapshot_revision, 2);
  assert.equal(reference.stable_body, undefined);

  assert.equal(r.cache.modelContent(moved, "formatted", visible, 100), "formatted", "no room: the plain block");
  const other = await r.cache.execute(call, undefined, r.executor(searchResult(2, ["c"])));
  assert.deepEqual(other.cache, { hit: false, reference: "live-2", mode: "index_body" });
  // An index result that does not split is never kept.
  const odd = await r.cache.execute(call, undefined, r.executor({ success: true, result: { items: [], extra: 1 } }));
  assert.equal(odd.cache, undefined);
  assert.equal(r.cache.getStats().entries, 0);
});

test("executeTool routes through the cache and clears it before changes", async () => {
  const sent: string[] = [];
  setInvokeBackend(async (command, args) => {
    const a = args as Record<string, unknown>;
    sent.push(command);
    if (command === "capture_task_snapshot") {
      return {
        success: true,
        data: { workspaceIdentity: "id", files: [{ path: (a.paths as string[])[0], fingerprint: `sha256:${"a".repeat(64)}` }] },
        cache_workspace_identity: "id",
        error: null,
      };
    }
    if (command === "read_file") return { success: true, data: "hello", error: null };
    if (command === "write_file") return { success: true, data: null, error: null };
    throw new Error("unexpected " + command);
  });
  const cache = new ToolResultCache({ workspacePath: W });
  const ctx = { workspacePath: W, toolResultCache: cache };
  const first = (await executeTool(read("a.txt"), ctx)) as ToolResult & { cache?: unknown };
  const second = (await executeTool(read("a.txt"), ctx)) as ToolResult & { cache?: unknown };
  assert.deepEqual(second.cache, { hit: true, reference: "read-1" });
  assert.deepEqual(second.result, first.result);
  await executeTool({ name: "write_file", arguments: { path: "a.txt", content: "x" } }, ctx);
  const third = (await executeTool(read("a.txt"), ctx)) as ToolResult & { cache?: unknown };
  assert.deepEqual(third.cache, { hit: false, reference: "read-2" });
  assert.deepEqual(sent.filter((c) => c === "read_file").length, 2);
  // The probe's answer shapes.
  setInvokeBackend(async () => ({ workspaceIdentity: "id", files: [{ path: "a", fingerprint: "missing" }] }));
  assert.equal(await probeReadFile(W, "a"), undefined);
  setInvokeBackend(async () => ({ workspaceIdentity: "id", files: [{ path: "a", fingerprint: `sha256:${"b".repeat(64)}` }] }));
  assert.deepEqual(await probeReadFile(W, "a"), { workspace: "id", fingerprint: "b".repeat(64) });
  setInvokeBackend(async () => ({ success: false, error: "Git 停止未确认", stop_failure: { kind: "x" } }));
  await assert.rejects(probeReadFile(W, "a"), { message: "Git 停止未确认" });
});

test("run statistics keep the newest 32 loops and counters only", () => {
  const store = createToolCacheRunStore();
  const seen: number[] = [];
  store.subscribe((snapshot) => seen.push(snapshot.runs.length));
  const first = store.begin(true, false);
  first.update({ hits: 2, misses: -1, bytes: 1.5, entries: 3 });
  assert.deepEqual(store.get().runs[0].stats, {
    hits: 2, misses: 0, invalidations: 0, entries: 3, bytes: 0, references: 0, avoidedChars: 0, freshChecks: 0, freshMatches: 0,
  });
  first.finish({ hits: 3, entries: 9, bytes: 9 });
  first.update({ hits: 99 });
  assert.deepEqual([store.get().runs[0].ended, store.get().runs[0].stats.hits, store.get().runs[0].stats.entries], [true, 3, 0]);
  for (let i = 0; i < 32; i += 1) store.begin(false, true);
  const snapshot = store.get();
  assert.deepEqual([snapshot.runs.length, snapshot.omittedRuns, snapshot.runs[0].id], [32, 1, 2]);
  assert.ok(seen.length >= 34);
});
