import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, mock, test } from "node:test";
import { readFixture } from "../../tests/fake-provider/fakeProvider.mjs";
import { BRIDGE_INTERNALS_GLOBAL, BRIDGE_NAMESPACE_GLOBAL, type DesktopChannel } from "../native/desktopBridge";
import { isCurlFallbackEligible, nativeProviderFetchWithTimeout, providerFetch, shouldPreferCurlTransport, streamOpenAICompat } from "./chat";
import { curlProviderFetch, headerPairs } from "./curlTransport";
import { PROVIDER_CONFIG_KEY } from "./providerConfig";
import { readStreamChunk } from "./streamRead";
import { installMemoryStorage } from "./testSupport";

type Globals = Record<string, unknown>;
const g = globalThis as unknown as Globals;

interface Invocation {
  command: string;
  args: Record<string, unknown>;
}

// A desktop page: the framework bridge with a scripted command backend, a per-call
// channel class and the page's HTTP client.
class FakeDesktop {
  invocations: Invocation[] = [];
  httpCalls: { url: string; init: Record<string, unknown> }[] = [];
  commands: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {};
  http: (url: string, init: Record<string, unknown>) => Promise<Response> = async () => {
    throw new Error("url not allowed on the configured scopes");
  };

  install(userAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15") {
    const invoke = async (command: string, args: Record<string, unknown> = {}) => {
      this.invocations.push({ command, args });
      const handler = this.commands[command];
      if (!handler) throw "unknown command " + command;
      return handler(args);
    };
    class Channel implements DesktopChannel {
      onmessage: ((message: unknown) => void) | null = null;
    }
    g[BRIDGE_NAMESPACE_GLOBAL] = {
      core: { invoke, Channel },
      http: { fetch: (url: string, init: Record<string, unknown>) => (this.httpCalls.push({ url, init }), this.http(url, init)) },
    };
    g[BRIDGE_INTERNALS_GLOBAL] = { invoke };
    Object.defineProperty(globalThis, "navigator", { value: { userAgent }, configurable: true, writable: true });
    return this;
  }

  commandsCalled(): string[] {
    return this.invocations.map((i) => i.command);
  }
}

const realFetch = globalThis.fetch;
const realNavigator = Object.getOwnPropertyDescriptor(globalThis, "navigator");
let pageFetches: string[];

beforeEach(() => {
  installMemoryStorage();
  pageFetches = [];
  globalThis.fetch = (async (input: string) => {
    pageFetches.push(String(input));
    return new Response("data: [DONE]\n\n");
  }) as typeof fetch;
});
afterEach(() => {
  globalThis.fetch = realFetch;
  for (const name of [BRIDGE_NAMESPACE_GLOBAL, BRIDGE_INTERNALS_GLOBAL, "__QUELVARIN_HEADLESS__", "__QUELVARIN_TEST__"]) delete g[name];
  if (realNavigator) Object.defineProperty(globalThis, "navigator", realNavigator);
  mock.timers.reset();
});

const QWEN = "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions";
const OTHER = "https://api.openai.com/v1/chat/completions";

describe("transport choice", () => {
  test("headless runs and pages without a bridge use the page's fetch for every URL", async () => {
    await providerFetch(QWEN, { method: "POST" });
    const desktop = new FakeDesktop().install();
    g.__QUELVARIN_HEADLESS__ = true;
    await providerFetch(QWEN, { method: "POST" });
    await providerFetch("http://127.0.0.1:9/x", {}, { binary: true });
    assert.deepEqual(pageFetches, [QWEN, QWEN, "http://127.0.0.1:9/x"]);
    assert.deepEqual(desktop.invocations, []);
    assert.deepEqual(desktop.httpCalls, []);
  });

  test("a curl-first host never touches the page client; a binary request never uses curl", async () => {
    const desktop = new FakeDesktop().install();
    desktop.commands.curl_provider_stream = async (args) => {
      const channel = args.onChunk as DesktopChannel;
      channel.onmessage!({ kind: "headers", status: 200, headers: [["Content-Type", "text/event-stream"]] });
      return { status: 200, statusText: "", body: "" };
    };
    const response = await providerFetch(QWEN, { method: "POST", body: "{}" });
    assert.equal(response.status, 200);
    assert.deepEqual(desktop.httpCalls, []);
    assert.deepEqual(desktop.commandsCalled(), ["curl_provider_stream"]);
    await assert.rejects(providerFetch(QWEN, { method: "POST" }, { binary: true }), /url not allowed/);
    assert.deepEqual(desktop.commandsCalled(), ["curl_provider_stream"]);
    assert.equal(desktop.httpCalls.length, 1);
  });

  test("a page-client failure for HTTPS is followed by exactly one curl attempt, whose failure stands", async () => {
    const desktop = new FakeDesktop().install("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    desktop.commands.curl_provider_stream = async () => {
      throw "CURL_TRANSPORT: local compatibility request failed";
    };
    desktop.commands.abort_curl_provider_fetch = async () => null;
    await assert.rejects(providerFetch(OTHER, { method: "POST", body: "{}" }), { message: "CURL_TRANSPORT: local compatibility request failed" });
    assert.equal(desktop.httpCalls.length, 1);
    assert.deepEqual(desktop.commandsCalled().filter((c) => c === "curl_provider_stream"), ["curl_provider_stream"]);
  });

  test("plain-HTTP loopback and a desktop that is neither Windows nor Linux never fall back to curl", async () => {
    const desktop = new FakeDesktop().install();
    await assert.rejects(providerFetch("http://127.0.0.1:8080/v1/chat/completions", { method: "POST" }), /url not allowed/);
    new FakeDesktop().install("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
    assert.equal(isCurlFallbackEligible(OTHER), false);
    assert.deepEqual(desktop.invocations, []);
  });

  test("the caller's abort during the page client is a cancellation, not a curl attempt", async () => {
    const desktop = new FakeDesktop().install();
    const controller = new AbortController();
    desktop.http = (_url, init) =>
      new Promise((_, reject) => (init.signal as AbortSignal).addEventListener("abort", () => reject(new Error("Request cancelled by the client"))));
    const run = providerFetch(OTHER, { method: "POST", signal: controller.signal });
    controller.abort();
    await assert.rejects(run, (e: Error) => e.name === "AbortError" && e.message === "Request cancelled");
    assert.deepEqual(desktop.invocations, []);
  });

  test("the page client's connect time-out and redirect limit", async () => {
    const desktop = new FakeDesktop().install();
    desktop.http = (_url, init) => new Promise((_, reject) => (init.signal as AbortSignal).addEventListener("abort", () => reject(new Error("aborted"))));
    await assert.rejects(nativeProviderFetchWithTimeout("http://127.0.0.1:1/x", { redirect: "error" }, 1), { message: "TRANSPORT_TIMEOUT: 连接供应商超时" });
    assert.equal(desktop.httpCalls[0]!.init.maxRedirections, 0);
    assert.equal(desktop.httpCalls[0]!.init.connectTimeout, 1);
  });

  test("curl-first hosts are the qwen API hosts", () => {
    assert.equal(shouldPreferCurlTransport("https://DashScope.aliyuncs.com/x"), true);
    assert.equal(shouldPreferCurlTransport("https://coding.dashscope.aliyuncs.com/v1/chat/completions"), true);
    assert.equal(shouldPreferCurlTransport(OTHER), false);
  });
});

describe("curl transport, one-shot command", () => {
  test("request record and response", async () => {
    const desktop = new FakeDesktop().install();
    g.__QUELVARIN_TEST__ = true;
    desktop.commands.curl_provider_fetch = async () => ({ status: 429, statusText: "", body: '{"error":{"message":"slow"}}' });
    const response = await curlProviderFetch(OTHER, { method: "post", headers: { "X-B": "2", Authorization: "Bearer k", "x-b": "3" }, body: "{}" });
    assert.equal(response.status, 429);
    assert.equal(response.headers.get("content-type"), "text/event-stream; charset=utf-8");
    assert.equal(await response.text(), '{"error":{"message":"slow"}}');
    const request = desktop.invocations[0]!.args.request as Record<string, unknown>;
    assert.match(String(request.requestId), /^curl_[0-9a-f]{32}$/);
    assert.deepEqual({ ...request, requestId: "" }, {
      connectTimeoutMs: 12_000, requestId: "", url: OTHER, method: "POST",
      headers: [["authorization", "Bearer k"], ["x-b", "2, 3"]], body: "{}",
    });
  });

  test("refusals before anything is sent, and an abort while waiting", async () => {
    const desktop = new FakeDesktop().install();
    g.__QUELVARIN_TEST__ = true;
    await assert.rejects(curlProviderFetch("http://127.0.0.1:1/x"), { message: "CURL_TRANSPORT: compatibility transport is unavailable" });
    await assert.rejects(curlProviderFetch(OTHER, { body: new Uint8Array(1) }), { message: "CURL_TRANSPORT: unsupported request body" });
    const controller = new AbortController();
    let finish!: (v: unknown) => void;
    desktop.commands.curl_provider_fetch = () => new Promise((resolve) => (finish = resolve));
    desktop.commands.abort_curl_provider_fetch = async (args) => (finish({ status: 200, statusText: "", body: "" }), args);
    const run = curlProviderFetch(OTHER, { signal: controller.signal });
    await new Promise((resolve) => setImmediate(resolve));
    controller.abort();
    await assert.rejects(run, (e: Error) => e.name === "AbortError" && e.message === "Request cancelled");
    const request = desktop.invocations[0]!.args.request as { requestId: string; method: string };
    assert.equal(request.method, "GET");
    assert.deepEqual(desktop.invocations[1], { command: "abort_curl_provider_fetch", args: { requestId: request.requestId } });
  });
});

describe("curl transport, streamed command", () => {
  // Drives `curl_provider_stream`: the test pushes channel messages and settles the call.
  function streamedDesktop() {
    const desktop = new FakeDesktop().install();
    const state: { channel?: DesktopChannel; settle?: (error?: unknown) => void; aborts: string[] } = { aborts: [] };
    desktop.commands.curl_provider_stream = (args) =>
      new Promise((resolve, reject) => {
        state.channel = args.onChunk as DesktopChannel;
        state.settle = (error) => (error === undefined ? resolve({ status: 200, statusText: "", body: "" }) : reject(error));
      });
    desktop.commands.abort_curl_provider_fetch = async (args) => {
      state.aborts.push(String(args.requestId));
      return null;
    };
    const send = (message: unknown) => state.channel!.onmessage!(message);
    return { desktop, state, send };
  }
  const tick = () => new Promise((resolve) => setImmediate(resolve));

  test("a whole chat request over the channel, status marker included", async () => {
    const { state, send } = streamedDesktop();
    localStorage.setItem(PROVIDER_CONFIG_KEY, JSON.stringify({ providers: {}, updatedAt: "" }));
    const run = streamOpenAICompat("qwen", "qwen3-coder-plus", [{ role: "user", content: "hi" }], "sk-1");
    await tick();
    send({ kind: "headers", status: 200, headers: [["Content-Type", "text/event-stream"]] });
    const bytes = readFixture("openai-tools.sse");
    for (let i = 0; i < bytes.length; i += 8192) send({ kind: "data", bytes: Array.from(bytes.subarray(i, i + 8192)) });
    send({ kind: "data", bytes: Array.from(Buffer.from("__QUELVARIN_HTTP_STATUS_curl_x__200")) });
    state.settle!();
    const reply = await run;
    assert.deepEqual(reply.toolCalls, [{ id: "call_1", name: "read_file", arguments: { path: "a.txt" } }]);
    assert.deepEqual(state.aborts.length <= 1, true);
  });

  test("the command ends without headers, or fails after them", async () => {
    const first = streamedDesktop();
    const run = curlProviderFetch(QWEN, { method: "POST", body: "" });
    await tick();
    first.state.settle!();
    await assert.rejects(run, { message: "CURL_TRANSPORT: missing response headers" });
    assert.equal(first.state.aborts.length, 1);

    const second = streamedDesktop();
    const response = curlProviderFetch(QWEN, { method: "POST", body: "" });
    await tick();
    second.send({ kind: "headers", status: 500 });
    const got = await response;
    assert.equal(got.headers.get("content-type"), "text/event-stream; charset=utf-8");
    second.state.settle!("CURL_TRANSPORT: response interrupted");
    await assert.rejects(got.text(), { message: "CURL_TRANSPORT: response interrupted" });
  });

  test("a headers message with a status a response cannot carry", async () => {
    const { state, send } = streamedDesktop();
    const run = curlProviderFetch(QWEN, { method: "POST", body: "" });
    await tick();
    send({ kind: "headers", status: 100 });
    await assert.rejects(run, { message: "CURL_TRANSPORT: missing HTTP status" });
    assert.equal(state.aborts.length, 1);
  });

  test("cancelling the body sends one abort; late messages are ignored", async () => {
    const { state, send } = streamedDesktop();
    const run = curlProviderFetch(QWEN, { method: "POST", body: "" });
    await tick();
    send({ kind: "headers", status: 200 });
    const response = await run;
    await response.body!.cancel();
    send({ kind: "data", bytes: [65] });
    state.settle!();
    await tick();
    assert.equal(state.aborts.length, 1);
  });

  test("connect and idle time-outs", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    const silent = streamedDesktop();
    const never = curlProviderFetch(QWEN, { method: "POST", body: "" });
    await tick();
    mock.timers.tick(11_999);
    await tick();
    mock.timers.tick(1);
    await assert.rejects(never, { message: "TRANSPORT_TIMEOUT: 连接供应商超时" });
    assert.equal(silent.state.aborts.length, 1);

    const idle = streamedDesktop();
    const run = curlProviderFetch(QWEN, { method: "POST", body: "" });
    await tick();
    idle.send({ kind: "headers", status: 200 });
    const response = await run;
    const reader = response.body!.getReader();
    idle.send({ kind: "data", bytes: [100] });
    assert.deepEqual(Array.from((await reader.read()).value!), [100]);
    mock.timers.tick(89_999);
    idle.send({ kind: "data", bytes: [101] });
    mock.timers.tick(89_999);
    assert.deepEqual(Array.from((await reader.read()).value!), [101]);
    mock.timers.tick(1);
    await assert.rejects(reader.read(), { message: "STREAM_IDLE_TIMEOUT: 模型连接连续 90 秒没有返回数据，请重试或检查供应商连接。" });
    assert.equal(idle.state.aborts.length, 1);
  });

  test("header pairs as a header list yields them", () => {
    assert.deepEqual(headerPairs([["B", "1"], ["a", "2"]]), [["a", "2"], ["b", "1"]]);
    assert.deepEqual(headerPairs(new Headers({ Z: "1", y: "2" })), [["y", "2"], ["z", "1"]]);
    assert.deepEqual(headerPairs(undefined), []);
  });
});

describe("bounded body read", () => {
  const stalled = () => new ReadableStream<Uint8Array>({ pull: () => new Promise(() => undefined) }).getReader();
  test("idle time-out, the abort's own reason, and an already aborted signal", async () => {
    await assert.rejects(readStreamChunk(stalled(), undefined, 1), { message: "STREAM_IDLE_TIMEOUT: 模型连接连续 90 秒没有返回数据，请重试或检查供应商连接。" });
    const controller = new AbortController();
    const reason = new Error("FAILOVER_DEADLINE: x");
    const pending = readStreamChunk(stalled(), controller.signal);
    controller.abort(reason);
    await assert.rejects(pending, (e) => e === reason);
    await assert.rejects(readStreamChunk(stalled(), controller.signal), (e) => e === reason);
  });
});
