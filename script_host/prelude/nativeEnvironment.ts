// The page-like environment of a headless run: `window`, an in-memory `localStorage`
// limited to the program's own keys, global events, the headless flags, the desktop
// bridge globals forwarding to `invoke`, and a console that records instead of printing.
import { Event, EventTarget } from "event-target-shim";
import { publish } from "./globals";

const SECRET_MESSAGE = "敏感凭据只能保存到系统凭据库";
const MAX_RECORDS = 100;
const MAX_MESSAGE = 2048;

function checkedKey(key: unknown): string {
  const text = String(key);
  if (!text.startsWith("quelvarin.") || text.startsWith("quelvarin.key.")) throw new Error(SECRET_MESSAGE);
  return text;
}

const entries = new WeakMap<object, Map<string, string>>();
function mapOf(storage: object): Map<string, string> {
  const map = entries.get(storage);
  if (!map) throw new TypeError("不是原生 Storage");
  return map;
}

export class Storage {
  constructor() {
    entries.set(this, new Map());
  }
  get length(): number {
    return mapOf(this).size;
  }
  key(index: unknown): string | null {
    const keys = Array.from(mapOf(this).keys());
    return keys[Number(index) >>> 0] ?? null;
  }
  getItem(key: unknown): string | null {
    return mapOf(this).get(checkedKey(key)) ?? null;
  }
  setItem(key: unknown, value: unknown): void {
    mapOf(this).set(checkedKey(key), String(value));
  }
  removeItem(key: unknown): void {
    mapOf(this).delete(checkedKey(key));
  }
  clear(): void {
    mapOf(this).clear();
  }
}

interface CustomEventInit {
  detail?: unknown;
}

export class CustomEvent extends Event {
  #detail: unknown;
  constructor(type: string, init?: CustomEventInit) {
    super(type, init as Event.EventInit);
    this.#detail = init?.detail === undefined ? null : init.detail;
  }
  get detail(): unknown {
    return this.#detail;
  }
}

type Level = "log" | "info" | "warn" | "error" | "debug";
interface DiagnosticRecord {
  level: Level;
  message: string;
}
let records: DiagnosticRecord[] = [];

function record(level: Level, args: unknown[]): void {
  const message = args.map((a) => String(a)).join(" ").slice(0, MAX_MESSAGE);
  records.push({ level, message });
  if (records.length > MAX_RECORDS) records.splice(0, records.length - MAX_RECORDS);
}

const console = {
  log: (...args: unknown[]) => record("log", args),
  info: (...args: unknown[]) => record("info", args),
  warn: (...args: unknown[]) => record("warn", args),
  error: (...args: unknown[]) => record("error", args),
  debug: (...args: unknown[]) => record("debug", args),
};

function forwardInvoke(command: unknown, args: unknown): Promise<unknown> {
  const invoke = (globalThis as unknown as { invoke: (c: unknown, a: unknown) => Promise<unknown> }).invoke;
  return invoke(command, args);
}

const events = new EventTarget();

publish({
  window: globalThis,
  Storage,
  localStorage: new Storage(),
  CustomEvent,
  addEventListener: events.addEventListener.bind(events),
  removeEventListener: events.removeEventListener.bind(events),
  dispatchEvent: events.dispatchEvent.bind(events),
});
publish({
  __QUELVARIN_HEADLESS__: true,
  __QUELVARIN_NATIVE_RUNTIME__: true,
  __QUELVARIN_BRIDGE__: { core: { invoke: (command: unknown, args: unknown) => forwardInvoke(command, args) } },
  __QUELVARIN_BRIDGE_INTERNALS__: { invoke: (command: unknown, args: unknown) => forwardInvoke(command, args) },
  console,
  __quelvarinTakeDiagnostics: (): DiagnosticRecord[] => {
    const out = records;
    records = [];
    return out;
  },
});
