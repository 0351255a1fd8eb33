// The web platform of a headless run: text encoding, crypto, URL, abort signals, the
// environment shims and the language additions, checked in the real host, with Node 20
// as the reference where both have the same standard behaviour.
import assert from "node:assert/strict";
import { test } from "node:test";
import { describeError, hostEval, prng } from "./script_web.mjs";

test("TextDecoder matches Node on random bytes split at random points", async () => {
  const next = prng(7);
  const interesting = [0x00, 0x41, 0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f, 0x8f, 0x90, 0xbb];
  const cases = [];
  for (let i = 0; i < 300; i++) {
    const len = Math.floor(next() * 24);
    const bytes = [];
    for (let k = 0; k < len; k++) bytes.push(next() < 0.7 ? interesting[Math.floor(next() * interesting.length)] : Math.floor(next() * 256));
    if (next() < 0.15) bytes.unshift(0xef, 0xbb, 0xbf);
    const splits = [];
    for (let k = 0; k < len; k++) if (next() < 0.25) splits.push(k);
    cases.push({ bytes, splits, fatal: next() < 0.3, ignoreBOM: next() < 0.3 });
  }
  const decodeAll = (TD, c) => {
    const d = new TD("utf-8", { fatal: c.fatal, ignoreBOM: c.ignoreBOM });
    const parts = [];
    let start = 0;
    try {
      for (const p of [...c.splits, c.bytes.length]) {
        const last = p === c.bytes.length;
        parts.push(d.decode(new Uint8Array(c.bytes.slice(start, p)), { stream: !last }));
        start = p;
      }
      return { text: parts.join("") };
    } catch (e) {
      return { error: e.constructor.name };
    }
  };
  const expected = cases.map((c) => decodeAll(TextDecoder, c));
  const actual = await hostEval(`const cases = ${JSON.stringify(cases)};
    const decodeAll = ${decodeAll.toString()};
    return cases.map((c) => decodeAll(TextDecoder, c));`);
  for (let i = 0; i < cases.length; i++) assert.deepEqual(actual[i], expected[i], JSON.stringify(cases[i]));
});

test("text encoding edge cases", async () => {
  const got = await hostEval(`${describeError}
    const hex = (u8) => Array.from(u8, (b) => b.toString(16).padStart(2, "0")).join(" ");
    const enc = new TextEncoder();
    const into = (text, size) => { const dst = new Uint8Array(size); const r = enc.encodeInto(text, dst); return [r.read, r.written, hex(dst)]; };
    const d = new TextDecoder();
    const fatal = new TextDecoder("utf-8", { fatal: true });
    const buf = new Uint8Array([0x61, 0xe2, 0x82, 0xac, 0x62]).buffer;
    return {
      abc: hex(enc.encode("abc")), e: hex(enc.encode("\\u00e9")), lone: hex(enc.encode("\\ud800")),
      none: enc.encode().length, nul: hex(enc.encode(null)), long: enc.encode("x".repeat(100000)).length,
      into3: into("\\u20acabc", 3), into2: into("\\u20acabc", 2),
      label: new TextDecoder("  UTF8 \\n").encoding,
      latin1: await outcome(() => new TextDecoder("latin1")),
      utf16: await outcome(() => new TextDecoder("utf-16le")),
      bom: d.decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x61])),
      keepBom: new TextDecoder("utf-8", { ignoreBOM: true }).decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x61])).charCodeAt(0),
      streamed: [d.decode(new Uint8Array([0xe2, 0x82]), { stream: true }), d.decode(new Uint8Array([0xac]))],
      cut: d.decode(new Uint8Array([0xe2, 0x82])),
      fatalCut: await outcome(() => fatal.decode(new Uint8Array([0xe2, 0x82]))),
      afterFatal: fatal.decode(new Uint8Array([0x61])),
      ff: d.decode(new Uint8Array([0xff])),
      flush: [d.decode(new Uint8Array([0xe2]), { stream: true }), d.decode()],
      dataView: d.decode(new DataView(buf, 1, 3)),
      notBuffer: await outcome(() => d.decode("abc")),
      intoBad: await outcome(() => enc.encodeInto("a", [])),
    };`);
  assert.deepEqual(got, {
    abc: "61 62 63", e: "c3 a9", lone: "ef bf bd", none: 0, nul: "6e 75 6c 6c", long: 100000,
    into3: [1, 3, "e2 82 ac"], into2: [0, 0, "00 00"],
    label: "utf-8",
    latin1: { error: "RangeError: 原生运行时当前仅支持 UTF-8 解码" },
    utf16: { error: "RangeError: 原生运行时当前仅支持 UTF-8 解码" },
    bom: "a", keepBom: 0xfeff,
    streamed: ["", "€"], cut: "\ufffd",
    fatalCut: { error: "TypeError: 输入包含无效 UTF-8" }, afterFatal: "a",
    ff: "\ufffd", flush: ["", "\ufffd"], dataView: "€",
    notBuffer: { error: "TypeError: 输入必须是 BufferSource" },
    intoBad: { error: "TypeError: 目标必须为 Uint8Array" },
  });
});

test("URL parsing matches Node", async () => {
  const inputs = [
    ["https://example.com/a/../b?x=1#f"], ["HTTP://User:Pw@EXAMPLE.com:80/%7Efoo"], ["http://127.0.0.1:8080"],
    ["http://[::1]:3000/x"], ["http://[0:0:0:0:0:0:0:1]/"], ["http://0x7f.1/"], ["http://2130706433/"],
    ["https://a.b/c d?e f#g h"], ["file:///etc/passwd"], ["mailto:someone@example.com"], ["https://example.com:443/"],
    ["ws://h:81/p"], ["../up", "https://h/a/b/c"], ["?q=1", "https://h/p"], ["//other/x", "https://h/"],
    ["https://例子.测试/路径"], ["https://example.com/?a=1&b=%20&c"], ["http://h/a/./b/../../c"], ["https://h/%zz"],
  ];
  const parse = (URLClass, [input, base]) => {
    try {
      const u = base === undefined ? new URLClass(input) : new URLClass(input, base);
      return { href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password, host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash };
    } catch (e) {
      return { error: e.constructor.name };
    }
  };
  const bad = ["", "not a url", "http://", "https://exa mple.com/", "http://[::1/"];
  const all = [...inputs, ...bad.map((b) => [b])];
  const expected = all.map((c) => parse(URL, c));
  const actual = await hostEval(`const parse = ${parse.toString()}; return ${JSON.stringify(all)}.map((c) => parse(URL, c));`);
  for (let i = 0; i < all.length; i++) assert.deepEqual(actual[i], expected[i], JSON.stringify(all[i]));
  const params = await hostEval(`const p = new URLSearchParams("a=1&b=2&a=3"); p.append("c", "x y"); return [p.getAll("a"), p.toString()];`);
  const p = new URLSearchParams("a=1&b=2&a=3");
  p.append("c", "x y");
  assert.deepEqual(params, [p.getAll("a"), p.toString()]);
});

test("crypto", async () => {
  const got = await hostEval(`${describeError}
    const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, "0")).join("");
    const big = new Uint8Array(12); const part = new Uint8Array(big.buffer, 4, 4); crypto.getRandomValues(part);
    const uuids = Array.from({ length: 50 }, () => crypto.randomUUID());
    return {
      empty: hex(await crypto.subtle.digest("SHA-256", new Uint8Array())),
      abc: hex(await crypto.subtle.digest({ name: "sha-256" }, new TextEncoder().encode("abc").buffer)),
      max: crypto.getRandomValues(new Uint8Array(65536)).length,
      quota: await outcome(() => crypto.getRandomValues(new Uint8Array(65537))),
      float: await outcome(() => crypto.getRandomValues(new Float64Array(2))),
      dataView: await outcome(() => crypto.getRandomValues(new DataView(new ArrayBuffer(4)))),
      u32: crypto.getRandomValues(new Uint32Array(4)).byteLength,
      untouched: [0, 1, 2, 3, 8, 9, 10, 11].every((i) => big[i] === 0),
      uuid: uuids.every((u) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u)),
      distinct: new Set(uuids).size,
      md5: await outcome(() => crypto.subtle.digest("MD5", new Uint8Array())),
      noName: await outcome(() => crypto.subtle.digest({}, new Uint8Array())),
      notBuffer: await outcome(() => crypto.subtle.digest("SHA-256", "abc")),
      frozen: Object.isFrozen(crypto) && Object.isFrozen(crypto.subtle),
      notGlobal: typeof randomBytes + typeof sha256,
    };`);
  assert.deepEqual(got, {
    empty: "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    abc: "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    max: 65536,
    quota: { error: "QuotaExceededError: 随机数请求超过 65536 字节" },
    float: { error: "TypeMismatchError: 安全随机数只接受整数 TypedArray" },
    dataView: { error: "TypeMismatchError: 安全随机数只接受整数 TypedArray" },
    u32: 16, untouched: true, uuid: true, distinct: 50,
    md5: { error: "NotSupportedError: 当前仅支持 SHA-256" },
    noName: { error: "TypeError: 摘要算法必须提供名称" },
    notBuffer: { error: "TypeError: 摘要输入必须是 BufferSource" },
    frozen: true, notGlobal: "undefinedundefined",
  });
});

test("abort signals, events and DOMException", async () => {
  const got = await hostEval(`${describeError}
    const log = [];
    const c = new AbortController();
    c.signal.addEventListener("abort", () => log.push("abort"));
    c.abort("first"); c.abort("second");
    const a = new AbortController(), b = new AbortController();
    const any = AbortSignal.any([a.signal, b.signal]);
    let seenInListener;
    a.signal.addEventListener("abort", () => { seenInListener = any.aborted; });
    a.abort("A"); b.abort("B");
    const pre = AbortSignal.any([AbortSignal.abort("pre")]);
    const t0 = AbortSignal.timeout(0);
    const beforeJob = t0.aborted;
    await new Promise((r) => t0.addEventListener("abort", r));
    let onabort = 0;
    const d = new AbortController(); d.signal.onabort = () => onabort++; d.abort();
    return {
      log, reason: c.signal.reason, any: [any.aborted, any.reason], seenInListener,
      pre: [pre.aborted, pre.reason], timeout: [beforeJob, t0.reason.name, t0.reason.message, t0.reason.code],
      bad: await Promise.all([1.5, -1, 2147483648].map((v) => outcome(() => AbortSignal.timeout(v)))),
      direct: await outcome(() => new AbortSignal()),
      foreign: await outcome(() => AbortSignal.any([{}])),
      foreignController: await outcome(() => AbortController.prototype.abort.call({})),
      defaultReason: [d.signal.reason.name, d.signal.reason.message, d.signal.reason.code, d.signal.reason instanceof Error, onabort],
      codes: [new DOMException("x", "DataCloneError").code, new DOMException("x", "Other").code, new DOMException().name],
      throwIfAborted: await outcome(() => c.signal.throwIfAborted()),
    };`);
  assert.deepEqual(got, {
    log: ["abort"], reason: "first", any: [true, "A"], seenInListener: true,
    pre: [true, "pre"], timeout: [false, "TimeoutError", "操作超时", 23],
    bad: Array(3).fill({ error: "RangeError: 超时必须是 0 至 2147483647 毫秒的整数" }),
    direct: { error: "TypeError: AbortSignal 不能直接构造" },
    foreign: { error: "TypeError: 不是原生 AbortSignal" },
    foreignController: { error: "TypeError: 不是原生 AbortController" },
    defaultReason: ["AbortError", "操作已取消", 20, true, 1],
    codes: [25, 0, "Error"],
    throwIfAborted: { error: "string: first" },
  });
});

test("environment shims: window, storage, events, console, bridges", async () => {
  const got = await hostEval(`${describeError}
    localStorage.setItem("quelvarin.a", 1);
    for (let i = 0; i < 101; i++) console.log("m", i);
    console.warn("x".repeat(3000));
    const records = __quelvarinTakeDiagnostics();
    let detail;
    addEventListener("ping", (e) => { detail = e.detail; });
    dispatchEvent(new CustomEvent("ping", { detail: { n: 1 } }));
    return {
      window: window === globalThis, headless: [__QUELVARIN_HEADLESS__, __QUELVARIN_NATIVE_RUNTIME__],
      stored: [localStorage.getItem("quelvarin.a"), localStorage.length, localStorage.key(0), localStorage.key(5)],
      secret: await outcome(() => localStorage.setItem("quelvarin.key.x", "v")),
      foreign: await outcome(() => localStorage.getItem("other")),
      records: [records.length, records[0].message, records[99].level, records[99].message.length],
      again: __quelvarinTakeDiagnostics().length,
      trace: await outcome(() => console.trace("x")),
      detail, nullDetail: new CustomEvent("x").detail,
      bridge: [typeof __QUELVARIN_BRIDGE__.core.invoke, typeof __QUELVARIN_BRIDGE_INTERNALS__.invoke],
      forwarded: await outcome(() => __QUELVARIN_BRIDGE__.core.invoke("no_such_command", {})),
      structured: (() => { const v = structuredClone({ d: new Date(5), m: new Map([["k", [1]]]) }); return [v.d.getTime(), v.m.get("k")]; })(),
      emptyTransfer: structuredClone(1, { transfer: [] }),
      transfer: await outcome(() => structuredClone(new ArrayBuffer(1), { transfer: [new ArrayBuffer(1)] })),
      cloneFunction: await outcome(() => structuredClone(() => 1)),
    };`);
  assert.equal(got.cloneFunction.error.split(":")[0], "DataCloneError");
  delete got.cloneFunction;
  assert.deepEqual(got, {
    window: true, headless: [true, true],
    stored: ["1", 1, "quelvarin.a", null],
    secret: { error: "Error: 敏感凭据只能保存到系统凭据库" },
    foreign: { error: "Error: 敏感凭据只能保存到系统凭据库" },
    records: [100, "m 2", "warn", 2048],
    again: 0,
    trace: { error: "TypeError: not a function" },
    detail: { n: 1 }, nullDetail: null,
    bridge: ["function", "function"],
    forwarded: { error: "Error: 原生运行时尚未接入该命令" },
    structured: [5, [1]], emptyTransfer: 1,
    transfer: { error: "NotSupportedError: 原生宿主尚不支持可转移对象" },
  });
});

test("language additions the bundle relies on", async () => {
  const got = await hostEval(`
    class Custom extends TypeError {}
    const c = new Custom("m", { cause: "why" });
    const holder = {}; Error.captureStackTrace(holder);
    const enumerable = Object.keys(Array.prototype).concat(Object.keys(globalThis).filter((k) => ["queueMicrotask", "performance", "WeakRef", "FinalizationRegistry"].includes(k)));
    const order = [];
    queueMicrotask(() => order.push("micro"));
    await null; await null;
    const t1 = performance.now(); const t2 = performance.now();
    return {
      at: [[1, 2, 3].at(-1), "abc".at(0), new Uint8Array([4, 5]).at(-1)],
      findLast: [[1, 2, 3, 4].findLast((x) => x % 2), [1, 2, 3, 4].findLastIndex((x) => x > 5)],
      hasOwn: [Object.hasOwn({ a: 1 }, "a"), Object.hasOwn({}, "toString")],
      cause: [new Error("x", { cause: 1 }).cause, "cause" in new Error("x"), c.cause, c instanceof Custom, c instanceof TypeError, c instanceof Error, c.message],
      engineError: (() => { try { null.x; } catch (e) { return e instanceof TypeError; } })(),
      stack: typeof holder.stack,
      weak: new WeakRef(holder).deref() === holder,
      registry: typeof new FinalizationRegistry(() => {}).register,
      micro: order, monotonic: t2 >= t1, enumerable,
    };`);
  assert.deepEqual(got, {
    at: [3, "a", 5], findLast: [3, -1], hasOwn: [true, false],
    cause: [1, false, "why", true, true, true, "m"], engineError: true, stack: "string",
    weak: true, registry: "function", micro: ["micro"], monotonic: true, enumerable: [],
  });
});

test("a failing listener or microtask ends the run like a failing timer callback", async () => {
  const { runDriver } = await import("./script_web.mjs");
  const cases = [
    [`const t = new EventTarget(); t.addEventListener("x", () => { throw new Error("listener broke"); }); t.dispatchEvent(new Event("x"));`, "listener broke"],
    [`queueMicrotask(() => { throw new Error("microtask broke"); });`, "microtask broke"],
  ];
  for (const [body, message] of cases) {
    const res = await runDriver(`(async () => { ${body} await new Promise((r) => setTimeout(r, 1000)); return "{}"; })()`);
    assert.equal(res.status, 1, body);
    assert.ok(res.out.startsWith(`ERR:JS 定时器回调失败：Error: ${message}\n`), res.out);
  }
});
