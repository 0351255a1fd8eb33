import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { readFixture } from "../../tests/fake-provider/fakeProvider.mjs";
import {
  PendingToolCalls,
  ResponsesToolIdentities,
  appendResponseText,
  consumeSse,
  finalizeNativeCalls,
  normalizeProviderTransportError,
  providerApiError,
  readTextValue,
  type ProviderFailureError,
} from "./chatStream";
import type { ProviderProtocol } from "./providers";
import { outcome, readReply, responseOf, splitAt, sseBytes } from "./testSupport";

const READ_FILE = { id: "call_1", name: "read_file", arguments: { path: "a.txt" } };
const GREETING = "你好，世界 €5 🚀";
const THOUGHT = "先想一想：用户在打招呼。";

// What each recorded stream must yield, whatever the chunking of its bytes.
const FIXTURE_RESULTS: [string, ProviderProtocol, unknown][] = [
  ["openai-text.sse", "openai", { text: GREETING + "\n第二行", thinking: "", usage: { inputTokens: 31, outputTokens: 9 }, toolCalls: [] }],
  ["openai-tools.sse", "openai", { text: "", thinking: "", usage: { inputTokens: 31, outputTokens: 18 }, toolCalls: [READ_FILE] }],
  ["anthropic-text.sse", "anthropic", { text: GREETING, thinking: THOUGHT, usage: { inputTokens: 472, outputTokens: 27 }, toolCalls: [] }],
  ["anthropic-tools.sse", "anthropic", {
    text: "我来读取文件。", thinking: "", usage: { inputTokens: 610, outputTokens: 54 },
    toolCalls: [{ ...READ_FILE, id: "toolu_01T1x1fJ34qAmk2tNTrN7Up6" }],
  }],
  ["anthropic-error.sse", "anthropic", { error: "STREAM_PROVIDER_ERROR: Overloaded" }],
  ["responses-text.sse", "responses", { text: GREETING, thinking: THOUGHT, usage: { inputTokens: 38, outputTokens: 122 }, toolCalls: [] }],
  ["responses-tools.sse", "responses", { text: "", thinking: "", usage: { inputTokens: 38, outputTokens: 19 }, toolCalls: [READ_FILE] }],
  ["responses-failed.sse", "responses", { error: "STREAM_PROVIDER_ERROR: The server had an error while processing your request." }],
  ["responses-incomplete.sse", "responses", { error: "STREAM_OUTPUT_INCOMPLETE" }],
];

describe("recorded streams", () => {
  for (const [name, protocol, expected] of FIXTURE_RESULTS) {
    test(`${name}: whole, every two-way split, byte by byte, with CR LF`, async () => {
      for (const crlf of [false, true]) {
        const bytes = new Uint8Array(readFixture(name, { crlf }));
        assert.deepEqual(await outcome(() => readReply(protocol, responseOf([bytes]))), expected);
        for (let at = 1; at < bytes.length; at++) {
          const got = await outcome(() => readReply(protocol, responseOf(splitAt(bytes, at))));
          assert.deepEqual(got, expected, `split at byte ${at} (crlf ${crlf})`);
        }
        const single = Array.from({ length: bytes.length }, (_, i) => bytes.subarray(i, i + 1));
        assert.deepEqual(await outcome(() => readReply(protocol, responseOf(single))), expected);
      }
    });
  }

  test("a split inside a four-byte character and between CR and LF is among them", () => {
    const bytes = readFixture("anthropic-text.sse", { crlf: true });
    const rocket = bytes.indexOf(Buffer.from("🚀"));
    assert.ok(rocket > 0 && bytes[rocket] === 0xf0);
    assert.equal(bytes.indexOf(Buffer.from("\r\n")) > 0, true);
  });

  test("callbacks receive the whole text so far, never the fragment", async () => {
    const deltas: string[] = [];
    const thoughts: string[] = [];
    await readReply("anthropic", responseOf([new Uint8Array(readFixture("anthropic-text.sse"))]), {
      onDelta: (t) => deltas.push(t),
      onThinking: (t) => thoughts.push(t),
    });
    assert.deepEqual(deltas, ["你好", "你好，世界", "你好，世界 €5 ", GREETING]);
    assert.deepEqual(thoughts, ["先想", THOUGHT]);
  });
});

const chunk = (delta: object, finish: string | null = null) => ({ choices: [{ index: 0, delta, finish_reason: finish }], usage: null });

describe("event-stream reader", () => {
  const cases: [string, ProviderProtocol, Uint8Array, unknown][] = [
    ["[DONE] followed by junk resolves without reading it", "openai",
      sseBytes(chunk({ content: "a" }), "data: [DONE]\n\n", "data: {not json\n\n"), { text: "a", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [] }],
    ["finish reason without [DONE] completes", "openai",
      sseBytes(chunk({ content: "a" }), chunk({}, "stop")), { text: "a", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [] }],
    ["content without finish reason or [DONE] is incomplete", "openai", sseBytes(chunk({ content: "a" })), { error: "STREAM_INCOMPLETE" }],
    ["no event at all", "openai", sseBytes(": keep-alive\n\n"), { error: "STREAM_EMPTY_RESPONSE" }],
    ["[DONE] alone is an empty reply", "openai", sseBytes("data: [DONE]\n\n"), { error: "STREAM_EMPTY_RESPONSE" }],
    ["two data lines of one event are joined without a separator", "openai",
      sseBytes('data: {"choices":[{"delta":{"content":"x"},\ndata: "finish_reason":"stop"}]}\n\n'), { text: "x", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [] }],
    ["last event without a trailing blank line still counts", "openai",
      sseBytes('data: {"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]}'), { text: "x", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [] }],
    ["a lone CR does not end a line", "openai", sseBytes('data: {"choices":[]}\rdata: x\n\n'), { error: "STREAM_INVALID_EVENT: SSE JSON 无效" }],
    ["id, retry and event fields are ignored", "openai",
      sseBytes("id: 7\nretry: 10\nevent: delta\n", chunk({ content: "a" }, "stop")), { text: "a", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [] }],
    ["a list payload", "openai", sseBytes("data: [1]\n\n"), { error: "STREAM_INVALID_EVENT: SSE 载荷必须为对象" }],
    ["usage-only chunk after the finish reason", "openai",
      sseBytes(chunk({ content: "a" }, "stop"), { choices: [], usage: { prompt_tokens: 3, completion_tokens: 1 } }, "data: [DONE]\n\n"),
      { text: "a", thinking: "", usage: { inputTokens: 3, outputTokens: 1 }, toolCalls: [] }],
    ["empty deltas after the finish reason are harmless", "openai",
      sseBytes(chunk({ content: "a" }, "stop"), chunk({ content: "" }), "data: [DONE]\n\n"), { text: "a", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [] }],
    ["text after the finish reason", "openai",
      sseBytes(chunk({ content: "a" }, "stop"), chunk({ content: "b" })), { error: "STREAM_OUTPUT_AFTER_FINISH: 结束原因之后收到额外正文、思考或工具增量" }],
    ["cut by the token limit", "openai", sseBytes(chunk({ content: "a" }, "length")), { error: "STREAM_OUTPUT_INCOMPLETE" }],
    ["reasoning only is accepted", "openai",
      sseBytes(chunk({ reasoning_content: "想" }, "stop")), { text: "", thinking: "想", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [] }],
    ["error member", "openai", sseBytes({ error: { message: "rate limited", type: "x" } }), { error: "STREAM_PROVIDER_ERROR: rate limited" }],
    ["error without any text", "openai", sseBytes({ type: "error" }), { error: "STREAM_PROVIDER_ERROR: 供应商流式错误" }],
    ["choices not a list", "openai", sseBytes({ choices: {} }), { error: "STREAM_INVALID_EVENT: OpenAI choices 必须为数组" }],
    ["a choice not an object", "openai", sseBytes({ choices: [1] }), { error: "STREAM_INVALID_EVENT: OpenAI choice 必须为对象" }],
    ["a delta not an object", "openai", sseBytes({ choices: [{ delta: [] }] }), { error: "STREAM_INVALID_EVENT: OpenAI delta 必须为对象" }],
    ["tool deltas not a list", "openai", sseBytes(chunk({ tool_calls: {} })), { error: "STREAM_INVALID_TOOL_CALL: 工具增量列表必须为数组" }],
    ["a tool delta not an object", "openai", sseBytes(chunk({ tool_calls: ["x"] })), { error: "STREAM_INVALID_TOOL_CALL: 工具增量条目必须为对象" }],
    ["a call that never names its tool", "openai",
      sseBytes(chunk({ tool_calls: [{ index: 0, id: "c", function: { arguments: "{}" } }] }, "tool_calls")), { error: "STREAM_INVALID_TOOL_CALL: 缺少工具名称" }],
    ["arguments that are not JSON", "openai",
      sseBytes(chunk({ tool_calls: [{ index: 0, id: "c", function: { name: "t", arguments: "{" } }] }, "tool_calls")), { error: "STREAM_INVALID_TOOL_CALL: 工具参数 JSON 不完整或无效" }],
    ["arguments that are a list", "openai",
      sseBytes(chunk({ tool_calls: [{ index: 0, id: "c", function: { name: "t", arguments: "[]" } }] }, "tool_calls")), { error: "STREAM_INVALID_TOOL_CALL: 工具参数必须是对象" }],
    ["messages: block after the stop reason", "anthropic",
      sseBytes({ type: "message_delta", delta: { stop_reason: "end_turn" } }, { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "x" } }),
      { error: "STREAM_OUTPUT_AFTER_FINISH: 结束原因之后收到额外正文、思考或工具增量" }],
    ["messages: cut by max_tokens", "anthropic",
      sseBytes({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "x" } }, { type: "message_delta", delta: { stop_reason: "max_tokens" } }),
      { error: "STREAM_OUTPUT_INCOMPLETE" }],
    ["messages: tool input not an object", "anthropic",
      sseBytes({ type: "content_block_start", index: 0, content_block: { type: "tool_use", id: "t", name: "n", input: [] } }),
      { error: "STREAM_INVALID_TOOL_CALL: Anthropic 工具初始参数必须是对象" }],
    ["messages: partial_json not a text", "anthropic",
      sseBytes({ type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: 5 } }),
      { error: "STREAM_INVALID_TOOL_CALL: Anthropic 工具参数增量必须是字符串" }],
    ["messages: a start block input is kept as the argument text", "anthropic",
      sseBytes({ type: "content_block_start", index: 2, content_block: { type: "tool_use", id: "t", name: "n", input: { a: 1 } } }, { type: "message_stop" }),
      { text: "", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [{ id: "t", name: "n", arguments: { a: 1 } }] }],
    ["responses: arguments with the call id in item_id join the announced call", "responses",
      sseBytes(
        { type: "response.output_item.added", output_index: 0, item: { type: "function_call", id: "fc_9", call_id: "call_9", name: "grep", arguments: "" } },
        { type: "response.function_call_arguments.delta", item_id: "call_9", delta: '{"q":' },
        { type: "response.function_call_arguments.delta", item_id: "call_9", delta: '"x"}' },
        { type: "response.completed", response: { status: "completed", output: [] } },
      ),
      { text: "", thinking: "", usage: { inputTokens: 0, outputTokens: 0 }, toolCalls: [{ id: "call_9", name: "grep", arguments: { q: "x" } }] }],
    ["responses: text only in the completed response", "responses",
      sseBytes({ type: "response.completed", response: { output: [
        { type: "reasoning", summary: [{ type: "summary_text", text: "s" }], content: [{ type: "reasoning_text", text: "r" }] },
        { type: "message", role: "assistant", content: [{ type: "output_text", text: "a" }, { type: "refusal", refusal: "no" }, { type: "output_text", text: "b" }] },
        { type: "message", role: "user", content: [{ type: "output_text", text: "ignored" }] },
        { type: "function_call", id: "fc", call_id: "c", name: "t", arguments: "{}" },
      ], usage: { input_tokens: 4, output_tokens: 2 } } }),
      { text: "ab", thinking: "sr", usage: { inputTokens: 4, outputTokens: 2 }, toolCalls: [{ id: "c", name: "t", arguments: {} }] }],
    ["responses: conflicting identities", "responses",
      sseBytes(
        { type: "response.output_item.added", output_index: 0, item: { type: "function_call", id: "a", call_id: "c1", name: "t" } },
        { type: "response.output_item.added", output_index: 1, item: { type: "function_call", id: "a", call_id: "c2", name: "t" } },
      ),
      { error: "STREAM_INVALID_TOOL_CALL: Responses 工具身份缺失或冲突" }],
    ["responses: arguments not a text", "responses",
      sseBytes({ type: "response.function_call_arguments.delta", item_id: "a", output_index: 0, delta: {} }),
      { error: "STREAM_INVALID_TOOL_CALL: Responses 工具参数必须是 JSON 字符串" }],
    ["responses: error event", "responses", sseBytes({ type: "error", code: "x", message: "bad request" }), { error: "STREAM_PROVIDER_ERROR: bad request" }],
  ];
  for (const [name, protocol, bytes, expected] of cases) {
    test(name, async () => {
      assert.deepEqual(await outcome(() => readReply(protocol, responseOf([bytes]))), expected);
    });
  }

  test("a connection probe (output limit 1) accepts a cut or empty reply", async () => {
    const cut = sseBytes(chunk({ content: "a" }, "length"));
    assert.equal((await readReply("openai", responseOf([cut]), { maxOutputTokens: 1 })).text, "a");
    const empty = sseBytes({ type: "message_start", message: { usage: { input_tokens: 1 } } }, { type: "message_stop" });
    assert.equal((await readReply("anthropic", responseOf([empty]), { maxOutputTokens: 1 })).text, "");
  });

  test("limits on lines, events and empty chunks", async () => {
    const long = "data: " + "x".repeat(1_048_576);
    const tooLong = new TextEncoder().encode(long + "\n");
    assert.deepEqual(await outcome(() => readReply("openai", responseOf([tooLong]))), { error: "STREAM_LINE_TOO_LONG: SSE 行超过 1048576 字符" });
    // A line of exactly the limit, split anywhere, with a CR on top, is still a line.
    const exact = new TextEncoder().encode('data: {"x":"' + "y".repeat(1_048_576 - 14) + '"}\r\n\n');
    assert.deepEqual(await outcome(() => readReply("openai", responseOf(splitAt(exact, 7, exact.length - 2)))), { error: "STREAM_INCOMPLETE" });
    const manyLines = new TextEncoder().encode("data: 1\n".repeat(4097) + "\n");
    assert.deepEqual(await outcome(() => readReply("openai", responseOf([manyLines]))), { error: "STREAM_EVENT_TOO_LARGE: SSE 事件超过 1048576 字符或 4096 数据行" });
    const empties = Array.from({ length: 32 }, () => new Uint8Array(0));
    assert.deepEqual(await outcome(() => readReply("openai", responseOf(empties))), { error: "STREAM_NO_PROGRESS: SSE 连续 32 个空分片，已停止读取" });
    const fewEmpties = [...empties.slice(1), sseBytes(chunk({ content: "a" }, "stop"))];
    assert.equal((await readReply("openai", responseOf(fewEmpties))).text, "a");
  });

  test("text beyond 4,194,304 characters", async () => {
    const big = "x".repeat(1_000_000);
    const events = Array.from({ length: 5 }, () => chunk({ content: big }));
    assert.deepEqual(await outcome(() => readReply("openai", responseOf([sseBytes(...events)]))), { error: "STREAM_TEXT_TOO_LARGE" });
  });

  test("a failing read maps by whether bytes had arrived", async () => {
    const failingAfter = (first?: Uint8Array) => {
      let sent = false;
      const body = new ReadableStream<Uint8Array>({
        pull(controller) {
          if (first && !sent) {
            sent = true;
            controller.enqueue(first);
          } else controller.error(new Error("socket hang up"));
        },
      });
      return { status: 200, headers: new Headers(), body } as unknown as Response;
    };
    assert.deepEqual(await outcome(() => readReply("openai", failingAfter())), { error: "TRANSPORT_NETWORK: 响应正文读取失败：socket hang up" });
    assert.deepEqual(await outcome(() => readReply("openai", failingAfter(sseBytes(chunk({ content: "a" }))))), {
      error: "STREAM_INTERRUPTED: socket hang up；已收到响应字节，不会自动重放",
    });
  });

  test("an abort passes unchanged and cancels the body", async () => {
    const controller = new AbortController();
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      pull(c) {
        c.enqueue(sseBytes(chunk({ content: "a" })));
        controller.abort(new Error("FAILOVER_DEADLINE: 本次模型调用已达到整体时限，已停止请求与切换"));
      },
      cancel() {
        cancelled = true;
      },
    });
    const response = { status: 200, headers: new Headers(), body } as unknown as Response;
    await assert.rejects(consumeSse(response, () => undefined, controller.signal), /^Error: FAILOVER_DEADLINE/);
    assert.equal(cancelled, true);
  });

  test("a response without a body", async () => {
    const response = { status: 200, headers: new Headers(), body: null } as unknown as Response;
    await assert.rejects(consumeSse(response, () => undefined), { message: "EMPTY_RESPONSE_BODY" });
  });
});

describe("error responses", () => {
  const api = async (status: number, body: string | Uint8Array, headers: Record<string, string> = {}) => {
    const bytes = typeof body === "string" ? new TextEncoder().encode(body) : body;
    const failure = (await providerApiError(responseOf(bytes.length ? splitAt(bytes, Math.floor(bytes.length / 2)) : [], status, headers))) as ProviderFailureError;
    return { message: failure.message, retryAfter: failure.retryAfter, incomplete: failure.errorResponseIncomplete };
  };
  const boom = '{"error":{"message":"boom"}}';
  const cases: [string, number, string | Uint8Array, Record<string, string>, unknown][] = [
    ["8,192 bytes of JSON and spaces are read whole", 500, boom + " ".repeat(8192 - boom.length), {}, { message: "API_500: boom", retryAfter: undefined, incomplete: undefined }],
    ["8,193 bytes stop the read", 500, "x".repeat(8193), {}, { message: "API_500: 错误正文超过 8192 字节，已停止读取；不据截断正文自动重试或升级", retryAfter: undefined, incomplete: true }],
    ["top-level message", 400, '{"message":"bad\\r\\nrequest"}', {}, { message: "API_400: bad request", retryAfter: undefined, incomplete: undefined }],
    ["top-level code", 404, '{"code":"model_not_found"}', {}, { message: "API_404: model_not_found", retryAfter: undefined, incomplete: undefined }],
    ["markup is reduced to its text", 502, "<html><body><h1>502 Bad\nGateway</h1></body></html>", {}, { message: "API_502: 502 Bad Gateway", retryAfter: undefined, incomplete: undefined }],
    ["no body", 401, "", {}, { message: "API_401", retryAfter: undefined, incomplete: undefined }],
    ["Retry-After in seconds", 429, '{"error":{"message":"slow down"}}', { "retry-after": "7" }, { message: "API_429: slow down", retryAfter: 7, incomplete: undefined }],
    ["invalid UTF-8 is replaced", 500, new Uint8Array([0x66, 0xff, 0x6f]), {}, { message: "API_500: f\ufffdo", retryAfter: undefined, incomplete: undefined }],
  ];
  for (const [name, status, body, headers, expected] of cases) {
    test(name, async () => assert.deepEqual(await api(status, body, headers), expected));
  }

  test("a detail is cut to 240 characters", async () => {
    const got = await api(500, JSON.stringify({ error: { message: "é".repeat(300) } }));
    assert.equal(got.message, "API_500: " + "é".repeat(240));
  });
});

describe("transport failures", () => {
  const cases: [unknown, string][] = [
    [new Error("connect ETIMEDOUT 10.0.0.1:443 (timed out)"), "TRANSPORT_TIMEOUT: connect ETIMEDOUT 10.0.0.1:443 (timed out)"],
    [new Error("  SSL   handshake\nfailed "), "TRANSPORT_TLS: SSL handshake failed"],
    [new Error("证书无效"), "TRANSPORT_TLS: 证书无效"],
    [new Error("fetch failed"), "TRANSPORT_NETWORK: fetch failed"],
    [new Error(""), "TRANSPORT_NETWORK"],
    ["socket closed", "TRANSPORT_NETWORK: socket closed"],
    [new Error("TRANSPORT_TIMEOUT: 连接供应商超时"), "TRANSPORT_TIMEOUT: 连接供应商超时"],
    [new Error("API_500: x"), "API_500: x"],
    [new Error("ENDPOINT_NOT_FOUND"), "ENDPOINT_NOT_FOUND"],
  ];
  for (const [error, expected] of cases) {
    test(String(expected), () => assert.equal((normalizeProviderTransportError(error) as Error).message, expected));
  }
  test("an abort passes through as the same object", () => {
    const abort = Object.assign(new Error("Request cancelled"), { name: "AbortError" });
    assert.equal(normalizeProviderTransportError(abort), abort);
  });
});

describe("assembly pieces", () => {
  test("readTextValue tolerates lists and reasoning objects", () => {
    assert.equal(readTextValue(["a", { text: "b" }, { reasoning: "c" }, 5, null]), "abc");
    assert.equal(readTextValue({ text: "", thinking: "t" }), "t");
  });

  test("appendResponseText keeps to the limit", () => {
    assert.equal(appendResponseText("ab", "c", 3), "abc");
    assert.throws(() => appendResponseText("ab", "cd", 3), { message: "STREAM_TEXT_TOO_LARGE" });
  });

  test("pending calls enforce the budgets", () => {
    const budget = { message: /^STREAM_TOOL_CALL_TOO_LARGE: 工具聚合超过64调用/ };
    const calls = new PendingToolCalls();
    for (let i = 0; i < 64; i++) calls.set(i, { id: "c" + i, name: "t", json: "" });
    assert.throws(() => calls.set(64, { id: "x", name: "t", json: "" }), budget);
    calls.set(63, { id: "again", name: "t", json: "" });
    assert.throws(() => new PendingToolCalls().set(-1, { id: "", name: "", json: "" }), budget);
    assert.throws(() => new PendingToolCalls().set("k".repeat(4097), { id: "", name: "", json: "" }), budget);
    assert.throws(() => new PendingToolCalls().set(0, { id: "i".repeat(4097), name: "", json: "" }), budget);
    const big = new PendingToolCalls();
    big.set(0, { id: "", name: "t", json: "x".repeat(262_144) });
    assert.throws(() => big.append(0, { json: "x" }), budget);
    for (let i = 1; i < 4; i++) big.set(i, { id: "", name: "t", json: "x".repeat(262_144) });
    assert.equal(big.totalArgumentChars, 1_048_576);
    assert.throws(() => big.set(4, { id: "", name: "t", json: "x" }), budget);
    big.set(3, { id: "", name: "t", json: "" });
    assert.equal(big.totalArgumentChars, 786_432);
  });

  test("calls without an id get a generated one by position", () => {
    const [first, second] = finalizeNativeCalls([{ id: "", name: "a", json: " " }, { id: "", name: "b", json: '{"x":1}' }]);
    assert.match(first!.id!, /^native_tool_\d+_0$/);
    assert.match(second!.id!, /^native_tool_\d+_1$/);
    assert.deepEqual([first!.arguments, second!.arguments], [{}, { x: 1 }]);
  });

  test("responses identities", () => {
    const ids = new ResponsesToolIdentities();
    assert.equal(ids.resolve("fc_1", "call_1", 0, false), "responses_tool_0");
    assert.equal(ids.resolve("call_1", undefined, undefined, true), "responses_tool_0");
    assert.equal(ids.resolve(undefined, undefined, 0, true), "responses_tool_0");
    assert.equal(ids.resolve("fc_2", undefined, 1, false), "responses_tool_1");
    const conflict = { message: "STREAM_INVALID_TOOL_CALL: Responses 工具身份缺失或冲突" };
    assert.throws(() => ids.resolve("fc_1", undefined, 1, false), conflict);
    assert.throws(() => ids.resolve(undefined, undefined, undefined, false), conflict);
    assert.throws(() => ids.resolve(5, undefined, undefined, false), conflict);
    assert.throws(() => ids.resolve(undefined, undefined, -1, false), conflict);
    assert.throws(() => ids.resolve("x".repeat(4097), undefined, undefined, false), { message: "STREAM_TOOL_CALL_TOO_LARGE: Responses 工具标识超过4096字符" });
    const many = new ResponsesToolIdentities();
    for (let i = 0; i < 64; i++) many.resolve("fc_" + i, undefined, undefined, false);
    assert.throws(() => many.resolve("fc_64", undefined, undefined, false), { message: "STREAM_TOOL_CALL_TOO_LARGE: Responses 工具调用超过64个" });
  });
});

describe("damaged streams", () => {
  // Seeded mutations of the recordings: whatever the damage, the reader either yields a
  // reply or fails with one of its coded failures, never with a stray exception.
  test("every outcome is a reply or a coded failure", async () => {
    let seed = 0x2545f491;
    const random = (n: number) => {
      seed ^= seed << 13;
      seed ^= seed >>> 17;
      seed ^= seed << 5;
      return (seed >>> 0) % n;
    };
    const coded = /^(STREAM_[A-Z_]+|EMPTY_RESPONSE_BODY)/;
    for (const [name, protocol] of FIXTURE_RESULTS) {
      const original = new Uint8Array(readFixture(name));
      for (let round = 0; round < 150; round++) {
        const bytes = original.slice();
        for (let edits = 1 + random(4); edits > 0; edits--) bytes[random(bytes.length)] = random(256);
        const cut = random(3) === 0 ? bytes.subarray(0, random(bytes.length)) : bytes;
        const got = await outcome(() => readReply(protocol, responseOf(splitAt(cut, random(cut.length + 1)))));
        if ("error" in got) assert.match(got.error, coded, `${name} round ${round}`);
      }
    }
  });
});
