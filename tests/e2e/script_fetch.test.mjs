// The HTTP host and the script `fetch` of a headless run against loopback servers in
// this process: request rules, the event protocol, limits, redirects, abort, the host's
// stop, and the provider transport streaming a model reply through it.
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, test } from "node:test";
import { startFakeProvider } from "../fake-provider/fakeProvider.mjs";
import { describeError, hostEval, runDriver } from "./script_web.mjs";

const ALL_BYTES = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
const closed = new Map(); // path -> promise resolved when the client's connection closes
const requests = [];
let server;
let base;
// A raw server for what node's HTTP server cannot show: the request line as sent and
// response header bytes chosen exactly.
let rawServer;
let rawBase;
const rawLines = [];

function onClose(path) {
  let resolve;
  const p = new Promise((r) => (resolve = r));
  closed.set(path, { promise: p, resolve });
  return p;
}

before(async () => {
  server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const url = new URL(req.url, "http://x");
      switch (url.pathname) {
        case "/bytes":
          return res.end(ALL_BYTES);
        case "/redirect":
          res.writeHead(302, { location: "/bytes" });
          return res.end();
        case "/empty":
          res.writeHead(204);
          return res.end();
        case "/cookies":
          res.setHeader("set-cookie", ["a=1", "b=2"]);
          return res.end("ok");
        case "/sized": {
          const size = Number(url.searchParams.get("n"));
          res.writeHead(200, { "content-length": String(size) });
          const block = Buffer.alloc(1 << 20, 0x61);
          let sent = 0;
          const pump = () => {
            while (sent < size) {
              const n = Math.min(block.length, size - sent);
              sent += n;
              if (!res.write(n === block.length ? block : block.subarray(0, n))) return void res.once("drain", pump);
            }
            res.end();
          };
          return pump();
        }
        case "/hang": {
          res.writeHead(200);
          res.flushHeaders();
          const entry = closed.get(url.searchParams.get("tag"));
          req.socket.once("close", () => entry?.resolve());
          return;
        }
        case "/reset-head":
          return req.socket.destroy();
        case "/reset-body":
          res.writeHead(200, { "content-length": "100" });
          res.write("partial");
          return void setImmediate(() => req.socket.destroy());
        case "/silent": {
          const entry = closed.get(url.searchParams.get("tag"));
          req.socket.once("close", () => entry?.resolve());
          return;
        }
        default:
          res.writeHead(200, { "content-type": "application/json" });
          return res.end(JSON.stringify({ method: req.method, headers: req.headers, body: body.toString("base64") }));
      }
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  rawServer = net.createServer((socket) => {
    let head = "";
    socket.on("data", (d) => {
      head += d.toString("latin1");
      if (!head.includes("\r\n\r\n")) return;
      rawLines.push(head.split("\r\n")[0]);
      socket.end(Buffer.concat([
        Buffer.from("HTTP/1.1 200 OK\r\nx-utf8: "), Buffer.from([0xc3, 0xa9]),
        Buffer.from("\r\nx-lone: "), Buffer.from([0xe9]), Buffer.from("\r\ncontent-length: 0\r\n\r\n"),
      ]));
    });
  });
  await new Promise((r) => rawServer.listen(0, "127.0.0.1", r));
  rawBase = `http://127.0.0.1:${rawServer.address().port}`;
});

after(() => {
  server.closeAllConnections();
  server.close();
  rawServer.close();
});

// Calls __quelvarinFetch with a request record and collects its events.
const rawFetch = `${describeError}
  const raw = async (request, make = (events) => async (e) => { events.push(JSON.parse(e)); }) => {
    const events = [];
    const text = typeof request === "string" ? request : JSON.stringify(request);
    const r = await outcome(() => __quelvarinFetch(text, make(events)));
    return r.error ? { error: r.error, events } : { events, result: r.ok === undefined ? "undefined" : r.ok };
  };`;

test("fetch of a loopback server gives the exact status and body", async () => {
  const got = await hostEval(`
    const r = await fetch("${base}/bytes");
    const b = new Uint8Array(await r.arrayBuffer());
    return { status: r.status, ok: r.ok, type: r.type, url: r.url, len: b.length, same: b.every((x, i) => x === i), used: r.bodyUsed };`);
  assert.deepEqual(got, { status: 200, ok: true, type: "basic", url: `${base}/bytes`, len: 256, same: true, used: true });
});

test("destination and request rules", async () => {
  const port = server.address().port;
  const dest = "TypeError: 请求必须使用无内嵌凭据的 HTTPS；明文 HTTP 仅允许回环 IP";
  const conn = "Error: HTTP 连接失败或超时";
  const request = (url, extra = {}) => ({ url, method: "GET", headers: [], ...extra });
  const cases = [
    [request(`http://localhost:${port}/`), dest],
    [request("http://192.168.1.10/"), dest],
    [request(`http://[::ffff:127.0.0.1]:${port}/`), dest],
    [request("ftp://127.0.0.1/"), dest],
    [request("ws://127.0.0.1/"), dest],
    [request("file:///etc/passwd"), dest],
    [request("https://user@example.invalid/"), dest],
    [request("https://:pw@example.invalid/"), dest],
    [request(`http://user:pw@127.0.0.1:${port}/`), dest],
    [request("not a url"), "TypeError: 请求 URL 无效"],
    [request("http://127.0.0.1:1/"), conn],
    [request("http://127.200.1.1:1/"), conn],
    [request("http://[::1]:1/"), conn],
    ["{", "TypeError: 请求参数无效"],
    [`{"url":"${base}/","method":"GET","headers":[],"url":"x"}`, "TypeError: 请求参数无效"],
    [JSON.stringify({ url: `${base}/`, method: "GET" }), "TypeError: 请求参数无效"],
    [JSON.stringify({ url: `${base}/`, method: "GET", headers: [["a"]] }), "TypeError: 请求参数无效"],
    [request(`${base}/`, { method: "" }), "TypeError: HTTP 方法无效"],
    [request(`${base}/`, { method: "GE T" }), "TypeError: HTTP 方法无效"],
    [request(`${base}/`, { method: "TRACE" }), "TypeError: 不允许该 HTTP 方法"],
    [request(`${base}/`, { method: "CONNECT" }), "TypeError: 不允许该 HTTP 方法"],
    [request(`${base}/`, { body: "", bodyBase64: "" }), "TypeError: 请求体不能同时包含文本和二进制"],
    [request(`${base}/`, { bodyBase64: "YQ" }), "TypeError: 二进制请求编码无效"],
    [request(`${base}/`, { bodyBase64: "Y*==" }), "TypeError: 二进制请求编码无效"],
    [request(`${base}/`, { bodyBase64: "YR==" }), "TypeError: 二进制请求编码无效"],
    [request(`${base}/`, { headers: Array.from({ length: 65 }, (_, i) => [`x-${i}`, "v"]) }), "TypeError: 请求头超过 64 项上限"],
    [request(`${base}/`, { headers: [["x-a", "v".repeat(16385)]] }), "TypeError: 请求头过长"],
    [request(`${base}/`, { headers: [["x".repeat(257), "v"]] }), "TypeError: 请求头过长"],
    [request(`${base}/`, { headers: [["bad name", "v"]] }), "TypeError: 请求头名称无效"],
    [request(`${base}/`, { headers: [["Host", "v"]] }), "TypeError: 不允许覆盖传输控制请求头"],
    [request(`${base}/`, { headers: [["Content-Length", "1"]] }), "TypeError: 不允许覆盖传输控制请求头"],
    [request(`${base}/`, { headers: [["x-a", "a\u0001b"]] }), "TypeError: 请求头值无效"],
  ];
  const before = requests.length;
  const got = await hostEval(`${rawFetch}
    const out = [];
    for (const c of ${JSON.stringify(cases.map((c) => c[0]))}) out.push((await raw(c)).error);
    out.push((await outcome(() => __quelvarinFetch("x".repeat(35651585), async () => {}))).error);
    const whole = new Uint8Array([0, 1, 2, 3, 4, 5, 6, 7]);
    out.push(__quelvarinBodyBase64(whole.subarray(2, 7)), __quelvarinBodyBase64(new Uint8Array(0)));
    out.push((await outcome(() => __quelvarinBodyBase64(new Uint8Array(25165825)))).error);
    out.push((await outcome(() => __quelvarinBodyBase64([1, 2]))).error.split(":")[0]);
    return out;`);
  assert.deepEqual(got, [...cases.map((c) => c[1]), "RangeError: 请求参数过长", "AgMEBQY=", "", "RangeError: 请求体超过 24 MiB 上限", "TypeError"]);
  assert.equal(requests.length, before, "no refused request reached the server");
});

test("what a passing request sends", async () => {
  const got = await hostEval(`${rawFetch}
    const bodyOf = async (request) => { const r = await raw(request); const bytes = r.events.filter((e) => e.kind === "data").flatMap((e) => e.bytes); return JSON.parse(new TextDecoder().decode(new Uint8Array(bytes))); };
    return {
      extension: (await raw({ url: "${rawBase}/x", method: "get", headers: [] })).events[0].headers.filter(([n]) => n.startsWith("x-")),
      purge: await bodyOf({ url: "${base}/echo", method: "PURGE", headers: [] }),
      array: await bodyOf(["${base}/echo", "PATCH", [["x-a", "1"], ["X-A", "2"]], "text", null]),
      binary: await bodyOf({ url: "${base}/echo", method: "PUT", headers: [], body: null, bodyBase64: "AAEC/w==" }),
      emptyBinary: await bodyOf({ url: "${base}/echo", method: "POST", headers: [], bodyBase64: "" }),
      maxValue: (await raw({ url: "${rawBase}/big", method: "GET", headers: [["x-big", "v".repeat(16384)]] })).events[0].status,
      headers64: (await raw({ url: "${base}/echo", method: "GET", headers: Array.from({ length: 64 }, (_, i) => ["x-" + i, "v"]) })).events[0].status,
    };`);
  const pick = ({ method, headers, body }, ...names) => ({ method, body, ...Object.fromEntries(names.map((n) => [n, headers[n]])) });
  // An extension method goes out as given; header bytes arrive decoded as UTF-8.
  assert.deepEqual(got.extension, [["x-utf8", "é"], ["x-lone", "\ufffd"]]);
  assert.ok(rawLines.includes("get /x HTTP/1.1"), JSON.stringify(rawLines));
  assert.deepEqual(pick(got.purge, "connection", "accept"), { method: "PURGE", body: "", connection: "close", accept: "*/*" });
  assert.deepEqual(pick(got.array, "x-a", "content-type"), { method: "PATCH", body: Buffer.from("text").toString("base64"), "x-a": "1, 2", "content-type": undefined });
  assert.deepEqual(pick(got.binary, "content-type", "content-length"), { method: "PUT", body: "AAEC/w==", "content-type": undefined, "content-length": "4" });
  assert.deepEqual(pick(got.emptyBinary, "content-length"), { method: "POST", body: "", "content-length": "0" });
  assert.deepEqual([got.maxValue, got.headers64], [200, 200]);
});

test("response events: order, pieces, headers and callback contract", async () => {
  const got = await hostEval(`${rawFetch}
    const sized = await raw({ url: "${base}/sized?n=40000", method: "GET", headers: [] });
    const data = sized.events.filter((e) => e.kind === "data");
    return {
      empty: await raw({ url: "${base}/empty", method: "GET", headers: [] }),
      pieces: [data.every((e) => e.bytes.length > 0 && e.bytes.length <= 16384), data.reduce((n, e) => n + e.bytes.length, 0), sized.events[0].kind, sized.events.at(-1).kind, sized.result],
      cookies: (await raw({ url: "${base}/cookies", method: "GET", headers: [] })).events[0].headers.filter(([n]) => n === "set-cookie"),
      notPromise: await raw({ url: "${base}/bytes", method: "GET", headers: [] }, (events) => (e) => { events.push(JSON.parse(e).kind); return {}; }),
      rejects: await raw({ url: "${base}/bytes", method: "GET", headers: [] }, (events) => async (e) => { events.push(JSON.parse(e).kind); throw new RangeError("stop here"); }),
    };`);
  assert.deepEqual(got.empty, { events: [{ headers: got.empty.events[0].headers, kind: "headers", status: 204 }, { kind: "done" }], result: "undefined" });
  assert.deepEqual(got.pieces, [true, 40000, "headers", "done", "undefined"]);
  assert.deepEqual(got.cookies, [["set-cookie", "a=1"], ["set-cookie", "b=2"]]);
  assert.deepEqual(got.notPromise, { error: "TypeError: HTTP 事件回调必须返回 Promise", events: ["headers"] });
  assert.deepEqual(got.rejects, { error: "RangeError: stop here", events: ["headers"] });
});

test("response size cap", async () => {
  const got = await hostEval(`${describeError}
    const count = async (n) => { const r = await fetch("${base}/sized?n=" + n); const reader = r.body.getReader(); let total = 0;
      for (;;) { const { value, done } = await reader.read(); if (done) return total; total += value.byteLength; } };
    return [await outcome(() => count(33554432)), await outcome(() => count(33554433))];`);
  assert.deepEqual(got, [{ ok: 33554432 }, { error: "RangeError: 响应体超过 32 MiB 上限" }]);
});

test("a connection that breaks before or after the head", async () => {
  const got = await hostEval(`${describeError}
    const read = async (path) => { const r = await fetch("${base}" + path); return await r.text(); };
    return [await outcome(() => read("/reset-head")), await outcome(() => read("/reset-body"))];`);
  assert.deepEqual(got, [{ error: "Error: HTTP 连接失败或超时" }, { error: "Error: HTTP 响应流中断" }]);
});

test("fetch request options, redirects and null bodies", async () => {
  const got = await hostEval(`${describeError}
    const echo = async (init) => { const r = await fetch("${base}/echo", init); const j = await r.json(); return [j.method, j.headers["content-type"], atob(j.body)]; };
    const manual = await fetch("${base}/redirect", { redirect: "manual" });
    const head = await fetch("${base}/bytes", { method: "HEAD" });
    const empty = await fetch("${base}/empty");
    return {
      post: await echo({ method: "post", body: "abc" }),
      json: await echo({ method: "POST", body: "{}", headers: { "Content-Type": "application/json" } }),
      bytes: await echo({ method: "POST", body: new Uint8Array([104, 105, 33]).subarray(0, 2) }),
      buffer: await echo({ method: "POST", body: new Uint8Array([120]).buffer }),
      redirect: await outcome(() => fetch("${base}/redirect")),
      manual: [manual.status, manual.headers.get("location"), manual.redirected],
      nullBodies: [head.body, head.bodyUsed, empty.body, empty.bodyUsed, empty.status],
      urlObject: await outcome(() => fetch(new URL("${base}/bytes"))),
      getBody: await outcome(() => fetch("${base}/bytes", { body: "" })),
      badBody: await outcome(() => fetch("${base}/bytes", { method: "POST", body: {} })),
      badRedirect: await outcome(() => fetch("${base}/bytes", { redirect: "sometimes" })),
      headerOverride: await outcome(() => fetch("${base}/bytes", { headers: { Host: "x" } })),
    };`.replace("atob(j.body)", "j.body"));
  assert.deepEqual(got, {
    post: ["POST", "text/plain;charset=UTF-8", Buffer.from("abc").toString("base64")],
    json: ["POST", "application/json", Buffer.from("{}").toString("base64")],
    bytes: ["POST", null, Buffer.from("hi").toString("base64")],
    buffer: ["POST", null, Buffer.from("x").toString("base64")],
    redirect: { error: "TypeError: 原生运行时尚不自动跟随重定向" },
    manual: [302, "/bytes", false],
    nullBodies: [null, false, null, false, 204],
    urlObject: { error: "TypeError: 原生 fetch 当前要求字符串 URL" },
    getBody: { error: "TypeError: GET/HEAD 不允许请求体" },
    badBody: { error: "TypeError: 暂不支持该请求体类型" },
    badRedirect: { error: "TypeError: 重定向策略无效" },
    headerOverride: { error: "TypeError: 不允许覆盖传输控制请求头" },
  });
});

test("Headers and Response", async () => {
  const got = await hostEval(`${describeError}
    const net = await fetch("${base}/cookies");
    const made = new Response("a");
    made.headers.set("x-b", "1");
    const r = new Response("body text", { status: 201, statusText: "Created", headers: [["x-a", " v "]] });
    const c = r.clone();
    const h = new Headers({ B: "2", a: "1" }); h.append("a", "3");
    const seen = []; h.forEach((v, k) => seen.push(k + "=" + v));
    const used = new Response("x"); await used.text();
    return {
      setCookie: [net.headers.getSetCookie(), net.headers.get("set-cookie"), [...net.headers].filter(([n]) => n === "set-cookie").length],
      immutable: await outcome(() => net.headers.set("x", "1")),
      made: [made.headers.get("x-b"), made.headers.get("content-type")],
      clone: [await r.text(), await c.text(), c.status, c.statusText, c.headers.get("x-a")],
      cloneUsed: await outcome(() => used.clone()),
      entries: [...h.entries()], keys: [...h.keys()], seen,
      status199: await outcome(() => new Response(null, { status: 199 })),
      body204: await outcome(() => new Response("a", { status: 204 })),
      null204: new Response(null, { status: 204 }).status,
      statusText: await outcome(() => new Response(null, { statusText: "\\n" })),
      pairs: await outcome(() => new Headers("ab")),
      objectElement: await outcome(() => new Headers([{ a: 1 }])),
      number: await outcome(() => new Headers(5)),
      badName: await outcome(() => new Headers([["a b", "1"]])),
      badValue: await outcome(() => new Headers([["a", "x\\ny"]])),
      streamBody: await new Response(new ReadableStream({ start(c) { c.enqueue(new Uint8Array([111, 107])); c.close(); } })).text(),
      notBytes: await outcome(() => new Response(new ReadableStream({ start(c) { c.enqueue("text"); c.close(); } })).arrayBuffer()),
    };`);
  assert.deepEqual(got, {
    setCookie: [["a=1", "b=2"], "a=1, b=2", 2],
    immutable: { error: "TypeError: 网络响应头不可修改" },
    made: ["1", "text/plain;charset=UTF-8"],
    clone: ["body text", "body text", 201, "Created", "v"],
    cloneUsed: { error: "TypeError: 响应体已被使用或锁定" },
    entries: [["a", "1, 3"], ["b", "2"]], keys: ["a", "b"], seen: ["a=1, 3", "b=2"],
    status199: { error: "RangeError: 响应状态无效" },
    body204: { error: "TypeError: 该状态不允许响应体" },
    null204: 204,
    statusText: { error: "TypeError: 响应状态文本无效" },
    pairs: { error: "TypeError: 请求头必须是键值对" },
    objectElement: { error: "TypeError: 请求头必须是键值对" },
    number: { error: "TypeError: 请求头参数无效" },
    badName: { error: "TypeError: 请求头名称无效" },
    badValue: { error: "TypeError: 请求头值无效" },
    streamBody: "ok",
    notBytes: { error: "TypeError: 响应体必须是字节流" },
  });
});

test("request ids, concurrency cap and abort", async () => {
  const closedSlow = onClose("slow");
  const closedRead = onClose("read");
  const closedCancel = onClose("cancel");
  const got = await hostEval(`${describeError}
    const ids = [__quelvarinNewFetch(), __quelvarinNewFetch()];
    __quelvarinAbortFetch(ids[0]); __quelvarinAbortFetch(ids[0]); __quelvarinAbortFetch("abc");
    const req = JSON.stringify({ url: "${base}/bytes", method: "GET", headers: [] });
    const ok = async () => {};
    const claimedAborted = await outcome(() => __quelvarinFetchControlled(ids[0], req, ok));
    const never = await outcome(() => __quelvarinFetchControlled("999", req, ok));
    const id = __quelvarinNewFetch();
    const first = __quelvarinFetchControlled(id, req, ok);
    const second = await outcome(() => __quelvarinFetchControlled(id, req, ok));
    const firstDone = await outcome(() => first);
    const again = await outcome(() => __quelvarinFetchControlled(id, req, ok));

    const c = new AbortController();
    setTimeout(() => c.abort(), 100);
    const slow = await outcome(() => fetch("${base}/silent?tag=slow", { signal: c.signal }));

    const d = new AbortController();
    const reading = await fetch("${base}/hang?tag=read", { signal: d.signal });
    const text = reading.text();
    d.abort("stopped by test");
    const readResult = await outcome(() => text);

    // ids[1] was issued and never used: it keeps its slot until the run ends.
    const cancelled = await fetch("${base}/hang?tag=cancel");
    await cancelled.body.cancel();
    const cancelledUsed = cancelled.bodyUsed;

    const held = [];
    for (let i = 0; i < 63; i++) held.push(__quelvarinNewFetch());
    const cap = await outcome(() => fetch("${base}/bytes"));
    __quelvarinAbortFetch(held[0]);
    const afterRelease = typeof __quelvarinNewFetch();
    return { ids, claimedAborted, never, second, firstDone, again, slow, readResult, cancelledUsed, cap, afterRelease };`);
  assert.deepEqual(got, {
    ids: ["0", "1"],
    claimedAborted: { error: "Error: HTTP 请求已取消或无效" },
    never: { error: "Error: HTTP 请求已取消或无效" },
    second: { error: "Error: HTTP 请求 ID 不可重复执行" },
    firstDone: {},
    again: { error: "Error: HTTP 请求已取消或无效" },
    slow: { error: "AbortError: 操作已取消" },
    readResult: { error: "string: stopped by test" },
    cancelledUsed: true,
    cap: { error: "RangeError: 并发 HTTP 请求超过 64 项" },
    afterRelease: "string",
  });
  // The server saw the aborted and the cancelled connections close.
  await Promise.all([closedSlow, closedRead, closedCancel]);
});

test("the end of the script phase stops the requests still running", async () => {
  const closedAtStop = onClose("stop");
  const res = await runDriver(`(async () => {
    fetch("${base}/silent?tag=stop").catch(() => {});
    await new Promise((r) => setTimeout(r, 50));
    return "{}";
  })()`);
  assert.deepEqual([res.out, res.status], ["{}", 0]);
  await closedAtStop;
});

test("the provider transport streams a model reply through fetch", async () => {
  const provider = await startFakeProvider();
  try {
    provider.reply({ fixture: "openai-text.sse", splits: [100, 101, 102, 700] });
    const got = await hostEval(`
      QuelvarinCore.saveProviderOverride("openai", { baseUrl: "${provider.url}/v1" });
      const deltas = [];
      const reply = await QuelvarinCore.streamOpenAICompat("openai", "gpt-4.1", [{ role: "user", content: "你好" }], "sk-test", (text) => deltas.push(text));
      return { text: reply.text, usage: reply.usage, deltas: deltas.length };`);
    assert.ok(got.text.length > 0 && got.deltas > 0, JSON.stringify(got));
    // The same reply read by the stream reader under Node from the same bytes.
    const { readFixture } = await import("../fake-provider/fakeProvider.mjs");
    const expectedText = readFixture("openai-text.sse").toString("utf8").split("\n")
      .filter((l) => l.startsWith("data: {")).map((l) => JSON.parse(l.slice(6)))
      .map((c) => c.choices?.[0]?.delta?.content ?? "").join("");
    assert.equal(got.text, expectedText);
    const [sent] = provider.requests;
    assert.equal(sent.method, "POST");
    assert.equal(sent.path, "/v1/chat/completions");
    assert.equal(sent.headers.authorization, "Bearer sk-test");
    assert.equal(JSON.parse(sent.body).messages[0].content, "你好");
  } finally {
    await provider.close();
  }
});
