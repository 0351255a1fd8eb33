// Events, DOMException, AbortController and AbortSignal of a headless run. Signal state
// lives in a weak map, never on the signal, and only this module can make a signal.
import { Event, EventTarget, defineEventAttribute, setErrorHandler } from "event-target-shim";
import { publish } from "./globals";

const LEGACY_CODES: Record<string, number> = {
  IndexSizeError: 1,
  HierarchyRequestError: 3,
  WrongDocumentError: 4,
  InvalidCharacterError: 5,
  NoModificationAllowedError: 7,
  NotFoundError: 8,
  NotSupportedError: 9,
  InUseAttributeError: 10,
  InvalidStateError: 11,
  SyntaxError: 12,
  InvalidModificationError: 13,
  NamespaceError: 14,
  InvalidAccessError: 15,
  TypeMismatchError: 17,
  SecurityError: 18,
  NetworkError: 19,
  AbortError: 20,
  URLMismatchError: 21,
  QuotaExceededError: 22,
  TimeoutError: 23,
  InvalidNodeTypeError: 24,
  DataCloneError: 25,
};

export class DOMException extends Error {
  constructor(message: unknown = "", name: unknown = "Error") {
    super(String(message));
    Object.defineProperty(this, "name", { value: String(name), writable: true, enumerable: false, configurable: true });
  }
  get code(): number {
    return LEGACY_CODES[this.name] ?? 0;
  }
}

interface SignalState {
  aborted: boolean;
  reason: unknown;
  dependents: Set<AbortSignal>;
  cleanup: (() => void)[];
}

const states = new WeakMap<object, SignalState>();
const controllers = new WeakMap<object, AbortSignal>();
const TOKEN = Symbol("native-abort");
const MAX_TIMEOUT = 2147483647;

function stateOf(signal: unknown): SignalState {
  const state = typeof signal === "object" && signal !== null ? states.get(signal) : undefined;
  if (!state) throw new TypeError("不是原生 AbortSignal");
  return state;
}

function abortSignal(signal: AbortSignal, reason: unknown): void {
  const first = stateOf(signal);
  if (first.aborted) return;
  const why = reason === undefined ? new DOMException("操作已取消", "AbortError") : reason;
  // Every affected signal reports aborted before any cleanup or listener runs, and all
  // cleanup runs before the first listener.
  const pending: AbortSignal[] = [];
  const mark = (s: AbortSignal): void => {
    const st = stateOf(s);
    if (st.aborted) return;
    st.aborted = true;
    st.reason = why;
    pending.push(s);
    for (const d of st.dependents) mark(d);
  };
  mark(signal);
  for (const s of pending) {
    const st = stateOf(s);
    const cleanup = st.cleanup;
    st.cleanup = [];
    st.dependents = new Set();
    for (const fn of cleanup) fn();
  }
  for (const s of pending) s.dispatchEvent(new Event("abort"));
}

export class AbortSignal extends EventTarget {
  constructor(token?: unknown) {
    if (token !== TOKEN) throw new TypeError("AbortSignal 不能直接构造");
    super();
    states.set(this, { aborted: false, reason: undefined, dependents: new Set(), cleanup: [] });
  }
  get aborted(): boolean {
    return stateOf(this).aborted;
  }
  get reason(): unknown {
    return stateOf(this).reason;
  }
  throwIfAborted(): void {
    const st = stateOf(this);
    if (st.aborted) throw st.reason;
  }
  static abort(reason?: unknown): AbortSignal {
    const signal = new AbortSignal(TOKEN);
    abortSignal(signal, reason);
    return signal;
  }
  static timeout(milliseconds: unknown): AbortSignal {
    if (typeof milliseconds !== "number" || !Number.isSafeInteger(milliseconds) || milliseconds < 0 || milliseconds > MAX_TIMEOUT) {
      throw new RangeError("超时必须是 0 至 2147483647 毫秒的整数");
    }
    const signal = new AbortSignal(TOKEN);
    const timer = setTimeout(() => abortSignal(signal, new DOMException("操作超时", "TimeoutError")), milliseconds);
    stateOf(signal).cleanup.push(() => clearTimeout(timer));
    return signal;
  }
  static any(signals: Iterable<unknown>): AbortSignal {
    const sources = Array.from(signals);
    for (const s of sources) stateOf(s);
    const combined = new AbortSignal(TOKEN);
    const aborted = sources.find((s) => stateOf(s).aborted);
    if (aborted !== undefined) {
      abortSignal(combined, stateOf(aborted).reason);
      return combined;
    }
    for (const s of new Set(sources)) {
      const st = stateOf(s);
      st.dependents.add(combined);
      stateOf(combined).cleanup.push(() => stateOf(s).dependents.delete(combined));
    }
    return combined;
  }
}
defineEventAttribute(AbortSignal.prototype, "abort");

export class AbortController {
  constructor() {
    controllers.set(this, new AbortSignal(TOKEN));
  }
  get signal(): AbortSignal {
    const signal = controllers.get(this);
    if (!signal) throw new TypeError("不是原生 AbortController");
    return signal;
  }
  abort(reason?: unknown): void {
    const signal = controllers.get(this);
    if (!signal) throw new TypeError("不是原生 AbortController");
    abortSignal(signal, reason);
  }
}

export function isNativeSignal(value: unknown): value is AbortSignal {
  return typeof value === "object" && value !== null && states.has(value);
}

// A listener's exception ends the run the way a failing timer callback does.
setErrorHandler((error: Error) => {
  setTimeout(() => {
    throw error;
  }, 0);
});

publish({ Event, EventTarget, DOMException, AbortController, AbortSignal });
