// What this engine lacks of the language and the bundle uses, installed non-enumerably
// like the built-ins themselves. `monotonicNow` gives milliseconds on the monotonic clock.
(function (monotonicNow) {
  "use strict";
  const define = (target, name, value) => {
    if (Object.prototype.hasOwnProperty.call(target, name)) return;
    Object.defineProperty(target, name, { value, writable: true, enumerable: false, configurable: true });
  };
  const toIndex = (length, n) => {
    let k = Math.trunc(Number(n)) || 0;
    if (k < 0) k += length;
    return k;
  };
  function at(n) {
    const o = Object(this);
    const length = typeof o.length === "number" ? o.length : Number(o.length) >>> 0;
    const k = toIndex(length, n);
    if (k < 0 || k >= length) return undefined;
    return typeof o === "object" && o instanceof String ? String(o).charAt(k) : o[k];
  }
  function findLast(predicate, thisArg) {
    const o = Object(this);
    for (let i = (o.length >>> 0) - 1; i >= 0; i--) if (predicate.call(thisArg, o[i], i, o)) return o[i];
    return undefined;
  }
  function findLastIndex(predicate, thisArg) {
    const o = Object(this);
    for (let i = (o.length >>> 0) - 1; i >= 0; i--) if (predicate.call(thisArg, o[i], i, o)) return i;
    return -1;
  }
  const TypedArray = Object.getPrototypeOf(Uint8Array.prototype);
  for (const proto of [Array.prototype, TypedArray]) {
    define(proto, "at", at);
    define(proto, "findLast", findLast);
    define(proto, "findLastIndex", findLastIndex);
  }
  define(String.prototype, "at", function (n) {
    const s = String(this);
    const k = toIndex(s.length, n);
    return k < 0 || k >= s.length ? undefined : s.charAt(k);
  });
  define(Object, "hasOwn", (o, key) => Object.prototype.hasOwnProperty.call(Object(o), key));

  // `new Error(message, { cause })`: the constructors learn the options argument.
  const errorNames = ["Error", "TypeError", "RangeError", "SyntaxError", "ReferenceError", "EvalError", "URIError"];
  if (!("cause" in new Error("", { cause: 1 }))) {
    for (const name of errorNames) {
      const Original = globalThis[name];
      const Wrapped = function (message, options) {
        const error = new.target
          ? Reflect.construct(Original, message === undefined ? [] : [message], new.target)
          : Reflect.construct(Original, message === undefined ? [] : [message], Wrapped);
        // The stack starts where the script called, not inside this wrapper.
        const stack = error.stack;
        if (typeof stack === "string" && stack.startsWith("    at construct (native)\n")) {
          const frames = stack.split("\n");
          Object.defineProperty(error, "stack", { value: frames.slice(2).join("\n"), writable: true, enumerable: false, configurable: true });
        }
        if (options !== null && typeof options === "object" && "cause" in options) {
          Object.defineProperty(error, "cause", { value: options.cause, writable: true, enumerable: false, configurable: true });
        }
        return error;
      };
      Object.defineProperty(Wrapped, "name", { value: name });
      Object.defineProperty(Wrapped, "length", { value: 1 });
      Wrapped.prototype = Original.prototype;
      Object.defineProperty(Original.prototype, "constructor", { value: Wrapped, writable: true, enumerable: false, configurable: true });
      if (name !== "Error") Object.setPrototypeOf(Wrapped, globalThis.Error);
      Object.defineProperty(globalThis, name, { value: Wrapped, writable: true, enumerable: false, configurable: true });
    }
  }
  define(Error, "captureStackTrace", function captureStackTrace(target) {
    if (target === null || typeof target !== "object") return;
    const stack = new Error().stack;
    Object.defineProperty(target, "stack", { value: stack, writable: true, enumerable: false, configurable: true });
  });

  // A strong reference stands in for a weak one: nothing here depends on collection.
  if (typeof globalThis.WeakRef !== "function") {
    class WeakRef {
      #target;
      constructor(target) {
        if (target === null || (typeof target !== "object" && typeof target !== "function")) {
          throw new TypeError("WeakRef: target must be an object");
        }
        this.#target = target;
      }
      deref() {
        return this.#target;
      }
    }
    define(globalThis, "WeakRef", WeakRef);
  }
  if (typeof globalThis.FinalizationRegistry !== "function") {
    class FinalizationRegistry {
      constructor(callback) {
        if (typeof callback !== "function") throw new TypeError("FinalizationRegistry: callback must be a function");
      }
      register() {}
      unregister() {
        return false;
      }
    }
    define(globalThis, "FinalizationRegistry", FinalizationRegistry);
  }

  // A failing microtask ends the run the way a failing timer callback does.
  define(globalThis, "queueMicrotask", function queueMicrotask(callback) {
    if (typeof callback !== "function") throw new TypeError("queueMicrotask 只接受函数");
    Promise.resolve().then(() => {
      try {
        callback();
      } catch (error) {
        setTimeout(() => {
          throw error;
        }, 0);
      }
    });
  });

  const origin = monotonicNow();
  const performance = {};
  define(performance, "now", () => monotonicNow() - origin);
  define(performance, "timeOrigin", Date.now());
  define(globalThis, "performance", performance);
})
