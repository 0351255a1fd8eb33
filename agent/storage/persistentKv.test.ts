import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { createPersistentKv, type PersistentKvOptions } from "./persistentKv";
import { FakeNative, FakeStorage } from "./testing/fakeNative";

const PREFS = "quelvarin.prefs.v1";
const SETTINGS = "quelvarin.agent-settings.v1";
const COUNTER = "quelvarin.usage-ledger.v1";

afterEach(() => setInvokeBackend(undefined));

function setup(native = new FakeNative(), options: PersistentKvOptions = {}) {
  setInvokeBackend(native.backend);
  const storage = new FakeStorage();
  const warnings: string[] = [];
  const events: string[] = [];
  const kv = createPersistentKv({
    storage: () => storage,
    installBridge: false,
    warn: (m) => warnings.push(m),
    dispatch: (e) => events.push(e),
    ...options,
  });
  return { native, storage, kv, warnings, events };
}

function issueMessages(kv: ReturnType<typeof createPersistentKv>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const issue of kv.persistenceIssues()) out[issue.key] = issue.message;
  return out;
}

describe("reads, writes and the page storage's old copies", () => {
  test("a plain write reaches the native store with its marker, and reads come from the mirror", async () => {
    const { native, kv, storage } = setup();
    await kv.hydratePersistentKv();
    kv.persistentSetItem(PREFS, '{"theme":"dark"}');
    assert.equal(kv.persistentGetItem(PREFS), '{"theme":"dark"}');
    await kv.flushPersistentKv();
    assert.deepEqual(Object.fromEntries(native.kv), {
      [PREFS]: '{"theme":"dark"}',
      "quelvarin.kv-migrated.prefs.v1": "done",
    });
    assert.equal(storage.map.get(PREFS), '{"theme":"dark"}');
    kv.persistentRemoveItem(PREFS);
    assert.equal(kv.persistentGetItem(PREFS), null);
    await kv.flushPersistentKv();
    assert.deepEqual(Object.fromEntries(native.kv), { "quelvarin.kv-migrated.prefs.v1": "removed" });
  });

  test("concurrent hydrations share one listing and one migration", async () => {
    const { native, kv } = setup();
    await Promise.all([kv.hydratePersistentKv(), kv.hydratePersistentKv(), kv.retryPersistentKv()]);
    await kv.hydratePersistentKv();
    assert.equal(native.callsOf("persistent_kv_list").length, 1);
    assert.equal(native.callsOf("persistent_kv_migrate_secrets").length, 1);
  });

  test("a setting known only to the page storage is answered and then moved to the native store", async () => {
    const { native, kv, storage } = setup();
    storage.map.set("quelvarin.shortcuts.v1", "[1]");
    await kv.hydratePersistentKv();
    assert.equal(kv.persistentGetItem("quelvarin.shortcuts.v1"), "[1]");
    await kv.flushPersistentKv();
    assert.equal(native.kv.get("quelvarin.shortcuts.v1"), "[1]");
    assert.equal(native.kv.get("quelvarin.kv-migrated.shortcuts.v1"), "done");
  });

  test("a marker without a value means removed elsewhere: the page's old copy is not trusted", async () => {
    const { native, kv, storage } = setup();
    native.kv.set("quelvarin.kv-migrated.prefs.v1", "removed");
    storage.map.set(PREFS, '{"old":true}');
    await kv.hydratePersistentKv();
    assert.equal(kv.persistentGetItem(PREFS), null);
    await kv.flushPersistentKv();
    assert.equal(native.kv.has(PREFS), false);
  });

  test("a value that is not JSON under a JSON-checked key is refused and the old value stays", async () => {
    const { native, kv } = setup();
    native.kv.set(PREFS, '{"a":1}');
    await kv.hydratePersistentKv();
    assert.throws(() => kv.persistentSetItem(PREFS, "x"), { message: "配置 JSON 无效" });
    assert.equal(kv.persistentGetItem(PREFS), '{"a":1}');
    assert.deepEqual(issueMessages(kv), { [PREFS]: "配置数据损坏，已使用默认值并保留原数据" });
    await kv.flushPersistentKv();
    assert.equal(native.kv.get(PREFS), '{"a":1}');
  });

  test("damaged stored JSON reads as null, is reported once and is never rewritten", async () => {
    const { native, kv, warnings } = setup();
    native.kv.set(SETTINGS, "{broken");
    await kv.hydratePersistentKv();
    assert.equal(kv.persistentGetItem(SETTINGS), null);
    assert.equal(kv.persistentGetItem(SETTINGS), null);
    await kv.flushPersistentKv();
    assert.equal(native.kv.get(SETTINGS), "{broken");
    assert.deepEqual(warnings, [
      "Quelvarin 存储：配置数据损坏，已使用默认值并保留原数据（quelvarin.agent-settings.v1）",
    ]);
    assert.equal(native.callsOf("persistent_kv_set").length, 0);
  });

  test("keys outside the application namespace never reach the native store", async () => {
    const { native, kv } = setup();
    await kv.hydratePersistentKv();
    assert.throws(() => kv.persistentStorage.setItem("quelvarin.key.openai", "sk-1"), {
      message: "敏感凭据只能保存到系统凭据库",
    });
    assert.throws(() => kv.persistentSetItem("other.key", "1"), { message: "敏感凭据只能保存到系统凭据库" });
    assert.throws(() => kv.reportPersistenceIssue("quelvarin.key.x", "m"), { message: "无效的应用存储键" });
    await kv.flushPersistentKv();
    assert.equal(native.callsOf("persistent_kv_set").length, 0);
  });

  test("without a native bridge everything works on the page storage alone", async () => {
    const storage = new FakeStorage();
    const kv = createPersistentKv({ storage: () => storage, isNative: () => false, installBridge: false, warn: () => undefined });
    await kv.hydratePersistentKv();
    kv.persistentSetItem(PREFS, "{}");
    assert.equal(storage.map.get(PREFS), "{}");
    assert.equal(kv.updatePersistentItem(COUNTER, (v) => String(Number(v ?? 0) + 1)), "1");
    assert.deepEqual(await kv.compareExchangePersistentItem(COUNTER, "0", "5"), { swapped: false, currentValue: "1" });
    assert.deepEqual(await kv.compareExchangePersistentItem(COUNTER, "1", null), { swapped: true, currentValue: null });
    assert.equal(await kv.readPersistentItem(PREFS), "{}");
    storage.failWrites = true;
    assert.throws(() => kv.persistentSetItem(PREFS, "[]"), /QuotaExceededError/);
    assert.deepEqual(issueMessages(kv), { [PREFS]: "浏览器存储写入失败" });
  });
});

describe("failures keep every value the user wrote", () => {
  test("a failed native write stays queued: flush fails until a retry confirms it", async () => {
    const { native, kv } = setup();
    await kv.hydratePersistentKv();
    native.failing.persistent_kv_set = "应用存储失败：磁盘已满";
    kv.persistentSetItem(PREFS, '{"v":2}');
    await assert.rejects(kv.flushPersistentKv(), { message: "部分配置未保存到磁盘" });
    assert.deepEqual(issueMessages(kv), { [PREFS]: "原生存储写入失败，当前数据已保留，请重试保存" });
    assert.equal(kv.persistentGetItem(PREFS), '{"v":2}');
    delete native.failing.persistent_kv_set;
    await kv.retryPersistentKv();
    assert.equal(native.kv.get(PREFS), '{"v":2}');
    assert.deepEqual(kv.persistenceIssues(), []);
  });

  test("an unreadable native store pauses writes, serves old copies and recovers on retry", async () => {
    const { native, kv, storage } = setup();
    storage.map.set(PREFS, '{"old":1}');
    native.kv.set(PREFS, '{"disk":1}');
    native.failing.persistent_kv_list = "应用存储正在被其他进程更新，请重试";
    await kv.hydratePersistentKv();
    assert.equal(kv.persistentGetItem(PREFS), '{"old":1}');
    await assert.rejects(kv.readPersistentItem(PREFS), { message: "原生存储不可用" });
    await assert.rejects(kv.compareExchangePersistentItem(PREFS, null, "{}"), { message: "原生存储不可用" });
    kv.persistentSetItem(PREFS, '{"new":1}');
    await assert.rejects(kv.flushPersistentKv(), { message: "部分配置未保存到磁盘" });
    assert.equal(native.kv.get(PREFS), '{"disk":1}');
    assert.deepEqual(issueMessages(kv), {
      "quelvarin.storage": "原生存储读取失败，暂时使用旧配置",
      [PREFS]: "原生存储读取失败，已暂停写入以保留磁盘配置",
    });
    delete native.failing.persistent_kv_list;
    await kv.retryPersistentKv();
    assert.equal(native.kv.get(PREFS), '{"new":1}');
    assert.deepEqual(kv.persistenceIssues(), []);
  });

  test("a failed legacy key migration is an issue that a retry clears", async () => {
    const native = new FakeNative();
    native.legacyKeys.set("openai", "sk-new");
    native.credentials.set("openai", "sk-other");
    const { kv } = setup(native);
    await kv.hydratePersistentKv();
    assert.deepEqual(issueMessages(kv), { "quelvarin.credentials": "旧凭据迁移未完成，原数据已保留" });
    native.credentials.delete("openai");
    await kv.retryPersistentKv();
    assert.deepEqual(kv.persistenceIssues(), []);
    assert.equal(native.credentials.get("openai"), "sk-new");
  });

  test("listeners hear about issues; a throwing listener does not stop the others", async () => {
    const { native, kv } = setup();
    let heard = 0;
    kv.subscribePersistence(() => {
      throw new Error("boom");
    });
    const stop = kv.subscribePersistence(() => heard++);
    native.failing.persistent_kv_list = "x";
    await kv.hydratePersistentKv();
    assert.ok(heard > 0);
    stop();
    const before = heard;
    kv.reportPersistenceIssue(PREFS, "外部问题");
    assert.equal(heard, before);
  });
});

describe("atomic updates", () => {
  const increment = (v: string | null) => String(Number(v ?? "0") + 1);

  test("two updates in quick succession both take effect, in order", async () => {
    const { native, kv } = setup();
    await kv.hydratePersistentKv();
    assert.equal(kv.updatePersistentItem(COUNTER, increment), "1");
    assert.equal(kv.updatePersistentItem(COUNTER, (v) => (v ?? "") + "x"), "1x");
    kv.persistentSetItem(COUNTER, "9");
    assert.equal(kv.persistentGetItem(COUNTER), "9");
    await kv.flushPersistentKv();
    assert.equal(native.kv.get(COUNTER), "9");
    assert.equal(native.kv.get("quelvarin.kv-migrated.usage-ledger.v1"), "done");
  });

  test("losing four compare-exchanges in a row keeps the change for a retry", async () => {
    const native = new FakeNative();
    const { kv } = setup(native);
    await kv.hydratePersistentKv();
    let stolen = 0;
    const inner = native.backend;
    setInvokeBackend(async (command, args) => {
      if (command === "persistent_kv_compare_exchange" && stolen < 4) {
        stolen++;
        native.kv.set(COUNTER, String(100 * stolen));
      }
      return inner(command, args);
    });
    kv.updatePersistentItem(COUNTER, increment);
    await assert.rejects(kv.flushPersistentKv(), { message: "部分配置未保存到磁盘" });
    assert.deepEqual(issueMessages(kv), { [COUNTER]: "原子更新未保存，已保留待重试操作" });
    await kv.retryPersistentKv();
    assert.equal(native.kv.get(COUNTER), "401");
    assert.equal(kv.persistentGetItem(COUNTER), "401");
    assert.deepEqual(kv.persistenceIssues(), []);
  });

  test("several instances on one store never lose an increment", async () => {
    const native = new FakeNative();
    setInvokeBackend(native.backend);
    const instances = [0, 1, 2].map(() => {
      const storage = new FakeStorage();
      return createPersistentKv({ storage: () => storage, installBridge: false, warn: () => undefined });
    });
    await Promise.all(instances.map((kv) => kv.hydratePersistentKv()));
    const runs = instances.map(async (kv) => {
      for (let i = 0; i < 200; i++) {
        kv.updatePersistentItem(COUNTER, increment);
        if (i % 7 === 0) await new Promise((resolve) => setImmediate(resolve));
      }
      for (let attempt = 0; attempt < 50; attempt++) {
        try {
          await kv.flushPersistentKv();
          return;
        } catch {
          await kv.retryPersistentKv().catch(() => undefined);
        }
      }
      await kv.flushPersistentKv();
    });
    await Promise.all(runs);
    assert.equal(native.kv.get(COUNTER), "600");
  });

  test("compare-exchange and reads reflect the native value and announce shared keys", async () => {
    const { native, kv, events } = setup();
    await kv.hydratePersistentKv();
    native.kv.set("quelvarin.endpoint-stats.v1", "a");
    assert.equal(await kv.readPersistentItem("quelvarin.endpoint-stats.v1"), "a");
    assert.deepEqual(await kv.compareExchangePersistentItem("quelvarin.endpoint-stats.v1", "b", "c"), {
      swapped: false,
      currentValue: "a",
    });
    assert.deepEqual(await kv.compareExchangePersistentItem("quelvarin.endpoint-stats.v1", "a", "c"), {
      swapped: true,
      currentValue: "c",
    });
    assert.equal(kv.persistentGetItem("quelvarin.endpoint-stats.v1"), "c");
    assert.deepEqual(events, ["quelvarin:provider-stats", "quelvarin:provider-stats", "quelvarin:provider-stats"]);
    await assert.rejects(kv.compareExchangePersistentItem(PREFS, null, "nope"), { message: "配置 JSON 无效" });
  });
});

describe("secrets in the agent settings", () => {
  const record = {
    mcpServers: [
      { id: "mcp-remote", transport: "http", headers: "Authorization: Bearer abc" },
      { id: "mcp-local", transport: "stdio", env: "TOKEN=xyz", headers: "" },
    ],
    hooks: [{ id: "hook-1", kind: "http", httpHeaders: "X-Api-Key: k1" }],
  };

  test("saving moves every inline secret to the credential store and empties its field", async () => {
    const { native, kv } = setup();
    await kv.hydratePersistentKv();
    kv.persistentSetItem(SETTINGS, JSON.stringify(record));
    await kv.flushPersistentKv();
    assert.deepEqual(Object.fromEntries(native.credentials), {
      "mcp.headers.mcp-remote": "Authorization: Bearer abc",
      "mcp.env.mcp-local": "TOKEN=xyz",
      "hook.headers.hook-1": "X-Api-Key: k1",
    });
    const stored = JSON.parse(native.kv.get(SETTINGS) as string);
    assert.deepEqual(stored, {
      mcpServers: [
        { id: "mcp-remote", transport: "http", headers: "" },
        { id: "mcp-local", transport: "stdio", env: "", headers: "" },
      ],
      hooks: [{ id: "hook-1", kind: "http", httpHeaders: "" }],
    });
    assert.equal(kv.persistentGetItem(SETTINGS), native.kv.get(SETTINGS));
  });

  test("a record loaded with inline headers is protected at start", async () => {
    const native = new FakeNative();
    native.kv.set(SETTINGS, JSON.stringify({ mcpServers: [record.mcpServers[0]] }));
    const { kv } = setup(native);
    await kv.hydratePersistentKv();
    await kv.flushPersistentKv();
    assert.equal(native.credentials.get("mcp.headers.mcp-remote"), "Authorization: Bearer abc");
    assert.match(native.kv.get(SETTINGS) as string, /"headers":""/);
  });

  test("a runtime without the credential writes leaves the record alone and the run unblocked", async () => {
    const native = new FakeNative({ missing: ["set_mcp_headers", "set_mcp_env", "set_hook_headers"] });
    const text = JSON.stringify(record);
    native.kv.set(SETTINGS, text);
    const { kv } = setup(native);
    await kv.hydratePersistentKv();
    await kv.flushPersistentKv();
    assert.deepEqual(kv.persistenceIssues(), []);
    assert.equal(native.kv.get(SETTINGS), text);
    assert.equal(native.callsOf("persistent_kv_set").length, 0);
    kv.persistentSetItem(SETTINGS, text.replace("abc", "def"));
    await kv.flushPersistentKv();
    assert.equal(native.kv.get(SETTINGS), text.replace("abc", "def"));
  });

  test("a read-back mismatch fails the write and keeps the headers in the settings", async () => {
    const native = new FakeNative();
    const { kv } = setup(native);
    await kv.hydratePersistentKv();
    const inner = native.backend;
    setInvokeBackend(async (command, args) => (command === "get_mcp_headers" ? "other" : inner(command, args)));
    kv.persistentSetItem(SETTINGS, JSON.stringify({ mcpServers: [record.mcpServers[0]] }));
    await assert.rejects(kv.flushPersistentKv(), { message: "部分配置未保存到磁盘" });
    assert.equal(native.kv.has(SETTINGS), false);
    assert.match(kv.persistentGetItem(SETTINGS) as string, /Bearer abc/);
  });
});

describe("the page storage bridge and other windows", () => {
  test("the page's localStorage answers application keys from the mirror; clear stays local", async () => {
    const native = new FakeNative();
    native.kv.set(PREFS, '{"disk":1}');
    setInvokeBackend(native.backend);
    const g = globalThis as Record<string, unknown>;
    class Storage extends FakeStorage {}
    const page = new Storage();
    const other = new Storage();
    g.Storage = Storage;
    g.localStorage = page;
    try {
      const kv = createPersistentKv({ warn: () => undefined, dispatch: () => undefined });
      await kv.hydratePersistentKv();
      assert.equal(page.getItem(PREFS), '{"disk":1}');
      page.setItem(PREFS, '{"page":1}');
      other.setItem(PREFS, '{"other":1}');
      assert.throws(() => page.setItem("quelvarin.key.x", "1"), { message: "敏感凭据只能保存到系统凭据库" });
      await kv.flushPersistentKv();
      assert.equal(native.kv.get(PREFS), '{"page":1}');
      page.clear();
      assert.equal(page.map.size, 0);
      assert.equal(native.kv.get(PREFS), '{"page":1}');
      assert.equal(typeof g.__quelvarinFlushPersistentKv, "function");
    } finally {
      delete g.Storage;
      delete g.localStorage;
      delete g.__quelvarinFlushPersistentKv;
    }
  });

  test("a change event for a shared key refreshes it; other keys are ignored", async () => {
    let handler: ((payload: unknown) => void) | undefined;
    const { native, kv, events } = setup(new FakeNative(), {
      listen: (_event, h) => {
        handler = h;
      },
    });
    await kv.hydratePersistentKv();
    native.kv.set("quelvarin.model-routing.v1", '{"failoverEnabled":true}');
    native.kv.set(PREFS, '{"x":1}');
    handler?.("quelvarin.model-routing.v1");
    handler?.(PREFS);
    await kv.flushPersistentKv();
    assert.deepEqual(events, ["quelvarin:routing-config"]);
    assert.equal(kv.persistentGetItem("quelvarin.model-routing.v1"), '{"failoverEnabled":true}');
    assert.equal(kv.persistentGetItem(PREFS), null);
  });
});
