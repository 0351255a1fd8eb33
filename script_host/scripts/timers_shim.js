// Timers of a headless run, over three natives: wait(id, ms) resolves true when the delay
// elapsed and false when cancelled, cancel(id) ends a pending wait, report(text) records
// a failed callback so the run ends with it. String code is never evaluated.
(function (wait, cancel, report) {
  "use strict";
  const active = new Map();
  let next = 0;

  function describe(error) {
    let text;
    try {
      text = String(error);
    } catch (_) {
      text = Object.prototype.toString.call(error);
    }
    let stack = "";
    try {
      if (error !== null && (typeof error === "object" || typeof error === "function") &&
          typeof error.stack === "string") stack = error.stack;
    } catch (_) {}
    return text + "\n" + stack;
  }

  function clear(id) {
    const n = Number(id) >>> 0;
    active.delete(n);
    cancel(n);
  }

  function failTimer(id, error) {
    clear(id);
    report(describe(error));
  }

  function schedule(repeat, callback, delay, args) {
    if (typeof callback !== "function") {
      throw new TypeError("原生定时器只接受函数，不执行字符串代码");
    }
    const ms = Math.max(0, Number(delay) | 0);
    do {
      next = (next + 1) >>> 0;
    } while (next === 0 || active.has(next));
    const id = next;
    const record = { callback, args };
    active.set(id, record);
    const arm = () => {
      wait(id, ms).then((fired) => {
        try {
          if (!fired || active.get(id) !== record) return;
          if (!repeat) active.delete(id);
          const result = callback(...args);
          if (result !== null && (typeof result === "object" || typeof result === "function") &&
              typeof result.then === "function") {
            result.then(undefined, (error) => failTimer(id, error));
          }
          if (repeat && active.get(id) === record) arm();
        } catch (error) {
          failTimer(id, error);
        }
      });
    };
    try {
      arm();
    } catch (error) {
      active.delete(id);
      throw error;
    }
    return id;
  }

  globalThis.setTimeout = function setTimeout(callback, delay = 0, ...args) {
    return schedule(false, callback, delay, args);
  };
  globalThis.setInterval = function setInterval(callback, delay = 0, ...args) {
    return schedule(true, callback, delay, args);
  };
  const clearTimer = function clearTimeout(id) {
    clear(id);
  };
  globalThis.clearTimeout = clearTimer;
  globalThis.clearInterval = clearTimer;
})
