// The script side of the persistent key-value store. The engine and the user interface
// read and write settings synchronously through the page storage (`localStorage`); this
// module mirrors the native store in memory, answers reads from the mirror, sends every
// write to the native store in the background (one native call at a time, in order), and
// offers an atomic read-modify-write on top of the native compare-exchange for values that
// several windows or processes update together. One instance per page or headless run;
// script thread only.

import { hasInvokeBackend, invokeNative } from "../native/invoke";
import { AGENT_SETTINGS_KEY, type Invoke, hasInlineSecrets, protectSettingsSecrets } from "./settingsSecrets";

export interface PageStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  clear?(): void;
}

export interface PersistenceIssue {
  key: string;
  message: string;
}

export interface SwapResult {
  swapped: boolean;
  currentValue: string | null;
}

export type PersistenceListener = () => void;
export type ValueUpdate = (current: string | null) => string | null;

const APP_PREFIX = "quelvarin.";
const RESERVED_PREFIX = "quelvarin.key.";
const MARKER_PREFIX = "quelvarin.kv-migrated.";
const STORAGE_ISSUE_KEY = "quelvarin.storage";
const CREDENTIALS_ISSUE_KEY = "quelvarin.credentials";
const KV_CHANGED_EVENT = "quelvarin:kv-changed";

const MSG_SECRET_KEY = "敏感凭据只能保存到系统凭据库";
const MSG_BAD_JSON = "配置 JSON 无效";
const MSG_CORRUPT = "配置数据损坏，已使用默认值并保留原数据";
const MSG_BROWSER_WRITE = "浏览器存储写入失败";
const MSG_WRITE_PAUSED = "原生存储读取失败，已暂停写入以保留磁盘配置";
const MSG_WRITE_FAILED = "原生存储写入失败，当前数据已保留，请重试保存";
const MSG_ATOMIC_PAUSED = "原生存储读取失败，已暂停写入";
const MSG_ATOMIC_CONFLICT = "并发更新冲突，重试三次后仍未保存";
const MSG_ATOMIC_FAILED = "原子更新未保存，已保留待重试操作";
const MSG_NATIVE_UNAVAILABLE = "原生存储不可用";
const MSG_HYDRATION_FAILED = "原生存储读取失败，暂时使用旧配置";
const MSG_MIGRATION_FAILED = "旧凭据迁移未完成，原数据已保留";
const MSG_SYNC_FAILED = "跨窗口状态同步失败";
const MSG_UNFLUSHED = "部分配置未保存到磁盘";
const MSG_BAD_ISSUE_KEY = "无效的应用存储键";

// Values of these keys must parse as JSON; a damaged one reads as null (callers fall back
// to their defaults) and is never overwritten by a read.
export const JSON_KEYS: ReadonlySet<string> = new Set([
  "quelvarin.provider-config.v1",
  "quelvarin.model-routing.v1",
  "quelvarin.sessions",
  "quelvarin.prefs.v1",
  AGENT_SETTINGS_KEY,
  "quelvarin.verification-memory.v1",
  "quelvarin.project-memory.v1",
  "quelvarin.shortcuts.v1",
  "quelvarin.mcp-audit.v1",
  "quelvarin.resource-settings.v1",
  "quelvarin.endpoint-health.v1",
]);

// Keys whose changes other windows must see at once, with the page event announcing them.
export const SHARED_EVENTS: Readonly<Record<string, string>> = {
  "quelvarin.endpoint-health.v1": "quelvarin:provider-health",
  "quelvarin.endpoint-stats.v1": "quelvarin:provider-stats",
  "quelvarin.failover-trace.v1": "quelvarin:failover-trace",
  "quelvarin.provider-config.v1": "quelvarin:provider-health",
  "quelvarin.model-routing.v1": "quelvarin:routing-config",
};

export function isAppKey(key: string): boolean {
  return key.startsWith(APP_PREFIX) && !key.startsWith(RESERVED_PREFIX);
}

// The marker of K tells that the native store, not the page storage, is authoritative for K.
export function markerKey(key: string): string {
  return MARKER_PREFIX + key.slice(APP_PREFIX.length);
}

function isMarkerKey(key: string): boolean {
  return key.startsWith(MARKER_PREFIX);
}

function hasOwn(map: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, key);
}

interface AtomicChange {
  update: ValueUpdate;
  queued: boolean;
}

interface OwnStorage {
  target: PageStorage;
  get: (this: PageStorage, key: string) => string | null;
  set: (this: PageStorage, key: string, value: string) => void;
  remove: (this: PageStorage, key: string) => void;
}

export interface PersistentKvOptions {
  // The page's own storage; default: the global `localStorage` at first use.
  storage?: () => PageStorage | undefined;
  // Whether the native store is reachable; default: a native invoke function exists.
  isNative?: () => boolean;
  invoke?: Invoke;
  // Whether this instance replaces the page storage class's methods (only the page's one).
  installBridge?: boolean;
  // The desktop framework's window-event listener; absent in a headless run.
  listen?: (event: string, handler: (payload: unknown) => void) => unknown;
  dispatch?: (event: string) => void;
  warn?: (message: string) => void;
}

interface PendingWrite {
  value: string | null;
  // Queued only to move inline secrets out of the record: dropped when nothing moved.
  protectOnly: boolean;
}

export interface PersistentKv {
  persistentStorage: Pick<PageStorage, "getItem" | "setItem" | "removeItem">;
  persistentGetItem(key: string): string | null;
  persistentSetItem(key: string, value: unknown): void;
  persistentRemoveItem(key: string): void;
  readPersistentItem(key: string): Promise<string | null>;
  compareExchangePersistentItem(key: string, expected: string | null, value: string | null): Promise<SwapResult>;
  updatePersistentItem(key: string, update: ValueUpdate): string | null;
  hydratePersistentKv(): Promise<void>;
  flushPersistentKv(): Promise<void>;
  retryPersistentKv(): Promise<void>;
  persistenceIssues(): PersistenceIssue[];
  reportPersistenceIssue(key: string, message: string): void;
  subscribePersistence(listener: PersistenceListener): () => void;
}

function defaultStorage(): PageStorage | undefined {
  const g = globalThis as { localStorage?: PageStorage };
  return g.localStorage;
}

function defaultDispatch(event: string): void {
  const g = globalThis as { dispatchEvent?: (e: Event) => boolean; Event?: typeof Event };
  if (typeof g.dispatchEvent !== "function" || typeof g.Event !== "function") return;
  g.dispatchEvent(new g.Event(event));
}

function defaultWarn(message: string): void {
  const c = (globalThis as { console?: { warn?: (m: string) => void } }).console;
  if (c && typeof c.warn === "function") c.warn(message);
}

function swapResult(value: unknown): SwapResult {
  if (typeof value !== "object" || value === null) throw new Error(MSG_NATIVE_UNAVAILABLE);
  const r = value as { swapped?: unknown; currentValue?: unknown };
  const current = typeof r.currentValue === "string" ? r.currentValue : null;
  return { swapped: r.swapped === true, currentValue: current };
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

export function createPersistentKv(options: PersistentKvOptions = {}): PersistentKv {
  const storageSource = options.storage ?? defaultStorage;
  const isNative = options.isNative ?? hasInvokeBackend;
  const invoke: Invoke = options.invoke ?? ((command, args) => invokeNative(command, args));
  const dispatch = options.dispatch ?? defaultDispatch;
  const warn = options.warn ?? defaultWarn;

  const memory = new Map<string, string>();
  const dirty = new Map<string, PendingWrite>();
  const atomicChanges = new Map<string, AtomicChange[]>();
  const issues = new Map<string, PersistenceIssue>();
  const listeners = new Set<PersistenceListener>();
  const unavailableCommands = new Set<string>();
  let installed = false;
  let hydrated = false;
  let hydrationFailed = false;
  let listening = false;
  let flushPublished = false;
  let hydrating: Promise<void> | undefined;
  let pending: Promise<unknown> = Promise.resolve();
  let own: OwnStorage | undefined;

  // The storage's own functions, captured before the bridge replaces them on its class.
  function ownStorage(): OwnStorage | undefined {
    const target = storageSource();
    if (!target) return undefined;
    if (!own || own.target !== target) {
      own = { target, get: target.getItem, set: target.setItem, remove: target.removeItem };
    }
    return own;
  }

  function ownGet(key: string): string | null {
    const s = ownStorage();
    if (!s) return null;
    try {
      return textOrNull(s.get.call(s.target, key));
    } catch {
      return null;
    }
  }

  function ownSet(key: string, value: string): void {
    const s = ownStorage();
    if (s) s.set.call(s.target, key, value);
  }

  function ownRemove(key: string): void {
    const s = ownStorage();
    if (s) s.remove.call(s.target, key);
  }

  function ownShow(key: string, value: string | null): void {
    try {
      if (value === null) ownRemove(key);
      else ownSet(key, value);
    } catch {
      // The page copy is a fallback only; the mirror and the native store hold the value.
    }
  }

  function notify(): void {
    for (const listener of Array.from(listeners)) {
      try {
        listener();
      } catch {
        // One broken listener must not keep the others from hearing about the change.
      }
    }
  }

  function report(key: string, message: string): void {
    const known = issues.get(key);
    if (known && known.message === message) return;
    issues.set(key, { key, message });
    warn("Quelvarin 存储：" + message + "（" + key + "）");
    notify();
  }

  function clearIssue(key: string): void {
    issues.delete(key);
  }

  function valid(key: string, value: string): boolean {
    if (!JSON_KEYS.has(key)) return true;
    try {
      JSON.parse(value);
      return true;
    } catch {
      report(key, MSG_CORRUPT);
      return false;
    }
  }

  function checkedValue(key: string, value: string | null): void {
    if (!isAppKey(key)) throw new Error(MSG_SECRET_KEY);
    if (value !== null && !valid(key, value)) throw new Error(MSG_BAD_JSON);
  }

  // Every native call runs through this chain, one after another in queuing order; a
  // failed step never breaks the chain (its caller still sees the failure).
  function queue<T>(step: () => Promise<T>): Promise<T> {
    const result = pending.then(step);
    pending = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  function showInMirror(key: string, value: string | null): void {
    if (value === null) memory.delete(key);
    else memory.set(key, value);
    memory.set(markerKey(key), value === null ? "removed" : "done");
    ownShow(key, value);
  }

  function enqueue(key: string, value: string | null, protectOnly = false): void {
    const write: PendingWrite = { value, protectOnly };
    dirty.set(key, write);
    void queue(async () => {
      if (dirty.get(key) !== write) return;
      if (hydrationFailed) {
        report(key, MSG_WRITE_PAUSED);
        return;
      }
      try {
        let stored = value;
        if (value !== null && key === AGENT_SETTINGS_KEY) {
          stored = await protectSettingsSecrets(value, invoke, unavailableCommands);
          if (protectOnly && stored === value) {
            // Nothing could be moved: rewriting the old copy would only risk overwriting a
            // newer record written elsewhere in the meantime.
            if (dirty.get(key) === write) dirty.delete(key);
            return;
          }
        }
        if (stored === null) await invoke("persistent_kv_remove", { key });
        else await invoke("persistent_kv_set", { key, value: stored });
        const marker = stored === null ? "removed" : "done";
        await invoke("persistent_kv_set", { key: markerKey(key), value: marker });
        memory.set(markerKey(key), marker);
        if (dirty.get(key) === write) {
          if (stored !== value && stored !== null) {
            memory.set(key, stored);
            ownShow(key, stored);
          }
          dirty.delete(key);
          clearIssue(key);
          notify();
        }
      } catch {
        report(key, MSG_WRITE_FAILED);
      }
    });
  }

  function reflectAtomic(key: string, committed: string | null): void {
    const write = dirty.get(key);
    let value = write ? write.value : committed;
    for (const change of atomicChanges.get(key) ?? []) {
      try {
        value = change.update(value);
      } catch {
        // A change that cannot be applied here fails again, visibly, when it commits.
      }
    }
    showInMirror(key, value ?? null);
    const event = hasOwn(SHARED_EVENTS, key) ? SHARED_EVENTS[key] : undefined;
    if (event !== undefined) {
      try {
        dispatch(event);
      } catch {
        // Views refresh on their next read when the event cannot be delivered.
      }
    }
  }

  function enqueueAtomic(key: string, change: AtomicChange): void {
    if (change.queued) return;
    change.queued = true;
    void queue(async () => {
      try {
        const list = atomicChanges.get(key);
        // Changes of one key commit strictly in order; a later one waits behind a failed one.
        if (!list || list[0] !== change) return;
        if (hydrationFailed) throw new Error(MSG_ATOMIC_PAUSED);
        let current = textOrNull(await invoke("persistent_kv_get", { key }));
        for (let attempt = 0; attempt < 4; attempt++) {
          const next = change.update(current) ?? null;
          checkedValue(key, next);
          const answer = swapResult(
            await invoke("persistent_kv_compare_exchange", { key, expected: current, value: next }),
          );
          current = answer.currentValue;
          if (answer.swapped) {
            list.shift();
            if (list.length === 0) atomicChanges.delete(key);
            reflectAtomic(key, current);
            clearIssue(key);
            notify();
            return;
          }
        }
        throw new Error(MSG_ATOMIC_CONFLICT);
      } catch {
        report(key, MSG_ATOMIC_FAILED);
      } finally {
        change.queued = false;
      }
    });
  }

  function pushAtomic(key: string, update: ValueUpdate, shown: string | null): void {
    const change: AtomicChange = { update, queued: false };
    const list = atomicChanges.get(key);
    if (list) list.push(change);
    else atomicChanges.set(key, [change]);
    showInMirror(key, shown);
    enqueueAtomic(key, change);
  }

  function persistentGetItem(key: string): string | null {
    if (!isAppKey(key)) return ownGet(key);
    const native = isNative();
    if (native && memory.has(key)) {
      const value = memory.get(key) as string;
      return valid(key, value) ? value : null;
    }
    if (native) {
      const write = dirty.get(key);
      if ((write && write.value === null) || memory.has(markerKey(key))) return null;
    }
    const copy = ownGet(key);
    if (copy === null || !valid(key, copy)) return null;
    if (native) {
      // A setting an earlier build kept only in the page storage moves to the native store.
      memory.set(key, copy);
      if (!hydrationFailed) enqueue(key, copy);
    }
    return copy;
  }

  function persistentSetItem(key: string, raw: unknown): void {
    if (!isAppKey(key)) throw new Error(MSG_SECRET_KEY);
    const value = String(raw);
    checkedValue(key, value);
    const native = isNative();
    if (native && atomicChanges.has(key)) {
      pushAtomic(key, () => value, value);
      return;
    }
    try {
      ownSet(key, value);
    } catch (error) {
      if (!native) {
        report(key, MSG_BROWSER_WRITE);
        throw error;
      }
    }
    if (native) {
      memory.set(key, value);
      enqueue(key, value);
    }
  }

  function persistentRemoveItem(key: string): void {
    if (!isAppKey(key)) {
      ownRemove(key);
      return;
    }
    const native = isNative();
    if (native && atomicChanges.has(key)) {
      pushAtomic(key, () => null, null);
      return;
    }
    try {
      ownRemove(key);
    } catch (error) {
      if (!native) throw error;
    }
    if (native) {
      memory.delete(key);
      enqueue(key, null);
    }
  }

  function updatePersistentItem(key: string, update: ValueUpdate): string | null {
    const next = update(persistentGetItem(key)) ?? null;
    checkedValue(key, next);
    if (!isNative()) {
      if (next === null) ownRemove(key);
      else ownSet(key, next);
      return next;
    }
    pushAtomic(key, update, next);
    return next;
  }

  function readPersistentItem(key: string): Promise<string | null> {
    if (!isNative()) return Promise.resolve(persistentGetItem(key));
    return queue(async () => {
      if (hydrationFailed) throw new Error(MSG_NATIVE_UNAVAILABLE);
      const value = textOrNull(await invoke("persistent_kv_get", { key }));
      reflectAtomic(key, value);
      return value;
    });
  }

  async function compareExchangePersistentItem(
    key: string,
    expected: string | null,
    value: string | null,
  ): Promise<SwapResult> {
    checkedValue(key, value);
    if (!isNative()) {
      const current = ownGet(key);
      if (current !== expected) return { swapped: false, currentValue: current };
      if (value === null) ownRemove(key);
      else ownSet(key, value);
      return { swapped: true, currentValue: value };
    }
    return queue(async () => {
      if (hydrationFailed) throw new Error(MSG_NATIVE_UNAVAILABLE);
      const answer = swapResult(await invoke("persistent_kv_compare_exchange", { key, expected, value }));
      reflectAtomic(key, answer.currentValue);
      return answer;
    });
  }

  function installLocalStorageBridge(): void {
    if (installed || options.installBridge === false) return;
    const g = globalThis as { Storage?: { new (): PageStorage; prototype: PageStorage }; localStorage?: PageStorage };
    const page = g.localStorage;
    if (typeof g.Storage !== "function" || !page) return;
    const proto = g.Storage.prototype;
    const s = ownStorage();
    if (!s) return;
    const captured = { get: proto.getItem, set: proto.setItem, remove: proto.removeItem };
    // The instance keeps reaching the page's own copies through the captured functions.
    own = { target: s.target, ...captured };
    proto.getItem = function (this: PageStorage, key: string): string | null {
      const k = String(key);
      return this === page && isAppKey(k) ? persistentGetItem(k) : captured.get.call(this, key);
    };
    proto.setItem = function (this: PageStorage, key: string, value: string): void {
      const k = String(key);
      if (this === page && isAppKey(k)) persistentSetItem(k, value);
      else captured.set.call(this, key, value);
    };
    proto.removeItem = function (this: PageStorage, key: string): void {
      const k = String(key);
      if (this === page && isAppKey(k)) persistentRemoveItem(k);
      else captured.remove.call(this, key);
    };
    installed = true;
  }

  function listenForChanges(): void {
    if (listening || !options.listen) return;
    listening = true;
    try {
      void Promise.resolve(
        options.listen(KV_CHANGED_EVENT, (payload) => {
          const key = typeof payload === "string" ? payload : (payload as { payload?: unknown } | null)?.payload;
          if (typeof key !== "string" || !hasOwn(SHARED_EVENTS, key)) return;
          readPersistentItem(key).catch(() => report(key, MSG_SYNC_FAILED));
        }),
      ).catch(() => undefined);
    } catch {
      // Without the listener other windows' changes show at the next start.
    }
  }

  function publishFlush(): void {
    if (flushPublished || options.installBridge === false) return;
    flushPublished = true;
    const g = globalThis as {
      __quelvarinFlushPersistentKv?: () => Promise<void>;
      addEventListener?: (type: string, handler: () => void, options?: { once: boolean }) => void;
    };
    g.__quelvarinFlushPersistentKv = flushPersistentKv;
    try {
      if (typeof g.addEventListener === "function") {
        g.addEventListener("pagehide", () => void flushPersistentKv().catch(() => undefined), { once: true });
      }
    } catch {
      // Best effort only: writes are sent as they happen, the flush merely waits for them.
    }
  }

  async function migrateSecrets(): Promise<void> {
    try {
      await queue(() => invoke("persistent_kv_migrate_secrets", {}));
      clearIssue(CREDENTIALS_ISSUE_KEY);
    } catch {
      report(CREDENTIALS_ISSUE_KEY, MSG_MIGRATION_FAILED);
    }
  }

  // Concurrent callers share one attempt, so the store is listed and migrated once.
  function hydratePersistentKv(): Promise<void> {
    if (!isNative() || hydrated) return Promise.resolve();
    if (!hydrating) {
      hydrating = hydrateOnce().then(
        () => {
          hydrating = undefined;
        },
        (error: unknown) => {
          hydrating = undefined;
          throw error;
        },
      );
    }
    return hydrating;
  }

  async function hydrateOnce(): Promise<void> {
    try {
      const entries = await queue(() => invoke("persistent_kv_list", {}));
      if (!Array.isArray(entries)) throw new Error(MSG_NATIVE_UNAVAILABLE);
      for (const key of Array.from(memory.keys())) {
        if (!dirty.has(key) && !atomicChanges.has(key)) memory.delete(key);
      }
      for (const entry of entries as unknown[]) {
        const e = entry as { key?: unknown; value?: unknown } | null;
        if (!e || typeof e.key !== "string" || typeof e.value !== "string") continue;
        if (!isAppKey(e.key) || dirty.has(e.key) || atomicChanges.has(e.key)) continue;
        memory.set(e.key, e.value);
        if (!isMarkerKey(e.key) && valid(e.key, e.value)) ownShow(e.key, e.value);
      }
      hydrated = true;
      hydrationFailed = false;
      clearIssue(STORAGE_ISSUE_KEY);
      const settings = memory.get(AGENT_SETTINGS_KEY);
      if (settings !== undefined && valid(AGENT_SETTINGS_KEY, settings) && hasInlineSecrets(settings)) {
        enqueue(AGENT_SETTINGS_KEY, settings, true);
      }
    } catch {
      hydrationFailed = true;
      report(STORAGE_ISSUE_KEY, MSG_HYDRATION_FAILED);
    }
    await migrateSecrets();
    installLocalStorageBridge();
    if (hydrated) listenForChanges();
    publishFlush();
    notify();
  }

  async function flushPersistentKv(): Promise<void> {
    let tail: Promise<unknown>;
    do {
      tail = pending;
      await tail;
    } while (tail !== pending);
    if (dirty.size > 0 || atomicChanges.size > 0) throw new Error(MSG_UNFLUSHED);
  }

  async function retryPersistentKv(): Promise<void> {
    if (!hydrated) await hydratePersistentKv();
    else if (issues.has(CREDENTIALS_ISSUE_KEY)) {
      await migrateSecrets();
      notify();
    }
    for (const [key, write] of Array.from(dirty.entries())) enqueue(key, write.value, write.protectOnly);
    for (const [key, list] of Array.from(atomicChanges.entries())) {
      for (const change of list) enqueueAtomic(key, change);
    }
    await flushPersistentKv();
  }

  function reportPersistenceIssue(key: string, message: string): void {
    if (!isAppKey(key)) throw new Error(MSG_BAD_ISSUE_KEY);
    report(key, message);
  }

  function subscribePersistence(listener: PersistenceListener): () => void {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  }

  return {
    persistentStorage: {
      getItem: persistentGetItem,
      setItem: persistentSetItem,
      removeItem: persistentRemoveItem,
    },
    persistentGetItem,
    persistentSetItem,
    persistentRemoveItem,
    readPersistentItem,
    compareExchangePersistentItem,
    updatePersistentItem,
    hydratePersistentKv,
    flushPersistentKv,
    retryPersistentKv,
    persistenceIssues: () => Array.from(issues.values()).map((issue) => ({ ...issue })),
    reportPersistenceIssue,
    subscribePersistence,
  };
}

// The instance of this page or headless run.
const shared = createPersistentKv();

export const persistentStorage = shared.persistentStorage;
export const persistentGetItem = shared.persistentGetItem;
export const persistentSetItem = shared.persistentSetItem;
export const persistentRemoveItem = shared.persistentRemoveItem;
export const readPersistentItem = shared.readPersistentItem;
export const compareExchangePersistentItem = shared.compareExchangePersistentItem;
export const updatePersistentItem = shared.updatePersistentItem;
export const hydratePersistentKv = shared.hydratePersistentKv;
export const flushPersistentKv = shared.flushPersistentKv;
export const retryPersistentKv = shared.retryPersistentKv;
export const persistenceIssues = shared.persistenceIssues;
export const reportPersistenceIssue = shared.reportPersistenceIssue;
export const subscribePersistence = shared.subscribePersistence;
