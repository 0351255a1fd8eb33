import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import { startFakeProvider, type FakeProvider } from "../../tests/fake-provider/fakeProvider.mjs";
import {
  anthropicMessageHistory,
  chatContentToText,
  openAIMessageHistory,
  responsesInputHistory,
  sampleRecords,
  streamAnthropic,
  streamOpenAICompat,
  streamResponses,
  toApiModelName,
  validateChatAudio,
  type ChatMessage,
  type ChatToolDefinition,
} from "./chat";
import type { ProviderFailureError } from "./chatStream";
import { PROVIDER_CONFIG_KEY } from "./providerConfig";
import { installMemoryStorage, outcome } from "./testSupport";

let provider: FakeProvider;
before(async () => {
  provider = await startFakeProvider();
});
after(async () => {
  await provider.close();
});
beforeEach(() => {
  provider.requests.length = 0;
  installMemoryStorage();
});

function configure(providers: Record<string, object>): void {
  localStorage.setItem(PROVIDER_CONFIG_KEY, JSON.stringify({ providers, updatedAt: "2026-01-01T00:00:00.000Z" }));
}

const READ_FILE_TOOL: ChatToolDefinition = {
  name: "read_file",
  description: "读取文件",
  inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"], additionalProperties: false },
};

const TOOL_TURN: ChatMessage[] = [
  { role: "system", content: "规则一" },
  { role: "user", content: [{ type: "text", text: "看看" }, { type: "image_url", image_url: { url: "data:image/png;base64,iVBORw0K" } }] },
  {
    role: "assistant",
    content: "",
    toolExchange: [
      { call: { id: "call_a", name: "read_file", arguments: { path: "a.txt" } }, content: "A", isError: false },
      { call: { id: "call_b", name: "read_file", arguments: { path: "b.txt" } }, content: "不存在", isError: true },
    ],
  },
  { role: "system", content: [{ type: "text", text: "规则二" }] },
  { role: "user", content: "继续" },
];

function header(name: string): string | undefined {
  const value = provider.requests[0]!.headers[name];
  return Array.isArray(value) ? value.join(",") : value;
}

describe("the three protocols on the wire", () => {
  test("chat completions: whole body, headers and path", async () => {
    configure({ openai: { baseUrl: provider.url + "/v1/", headers: { "X-Trace": "t1", " ": "blank name dropped" } } });
    provider.reply({ fixture: "openai-tools.sse" });
    const reply = await streamOpenAICompat("openai", "GPT-4.1", TOOL_TURN, "sk-test", undefined, undefined, [READ_FILE_TOOL], undefined, "high", 2048);
    assert.deepEqual(reply.toolCalls, [{ id: "call_1", name: "read_file", arguments: { path: "a.txt" } }]);
    const request = provider.requests[0]!;
    assert.equal(request.method, "POST");
    assert.equal(request.path, "/v1/chat/completions");
    assert.equal(header("authorization"), "Bearer sk-test");
    assert.equal(header("content-type"), "application/json");
    assert.equal(header("x-trace"), "t1");
    assert.equal(
      request.body,
      JSON.stringify({
        model: "gpt-4.1",
        messages: [
          { role: "system", content: "规则一" },
          { role: "user", content: [{ type: "text", text: "看看" }, { type: "image_url", image_url: { url: "data:image/png;base64,iVBORw0K" } }] },
          {
            role: "assistant",
            content: null,
            tool_calls: [
              { id: "call_a", type: "function", function: { name: "read_file", arguments: '{"path":"a.txt"}' } },
              { id: "call_b", type: "function", function: { name: "read_file", arguments: '{"path":"b.txt"}' } },
            ],
          },
          { role: "tool", tool_call_id: "call_a", content: "A" },
          { role: "tool", tool_call_id: "call_b", content: "不存在" },
          { role: "system", content: [{ type: "text", text: "规则二" }] },
          { role: "user", content: "继续" },
        ],
        stream: true,
        stream_options: { include_usage: true },
        max_tokens: 2048,
        tools: [{ type: "function", function: { name: "read_file", description: "读取文件", parameters: READ_FILE_TOOL.inputSchema } }],
        tool_choice: "auto",
      }),
    );
  });

  test("chat completions: qwen-family switches", async () => {
    const cases: [string, string | undefined, ChatToolDefinition[], object][] = [
      ["qwen3-coder-plus", undefined, [READ_FILE_TOOL], { enable_thinking: false, parallel_tool_calls: true }],
      ["Qwen3-Max", "high", [], { enable_thinking: true }],
      ["glm-5", "high", [READ_FILE_TOOL], {}],
    ];
    configure({ qwen: { baseUrl: provider.url + "/compatible-mode/v1" } });
    for (const [model, level, tools, expected] of cases) {
      provider.requests.length = 0;
      provider.reply({ fixture: "openai-text.sse" });
      await streamOpenAICompat("qwen", model, [{ role: "user", content: "hi" }], "sk-q", undefined, undefined, tools, undefined, level);
      const body = JSON.parse(provider.requests[0]!.body) as Record<string, unknown>;
      const got: Record<string, unknown> = {};
      for (const key of ["enable_thinking", "parallel_tool_calls"]) if (key in body) got[key] = body[key];
      assert.deepEqual(got, expected, model);
      assert.equal(body.model, model === "Qwen3-Max" ? "qwen-max" : model);
      assert.equal("max_tokens" in body, false);
    }
  });

  test("messages: whole body and headers", async () => {
    configure({ anthropic: { baseUrl: provider.url } });
    provider.reply({ fixture: "anthropic-tools.sse" });
    const reply = await streamAnthropic("anthropic", "Claude Sonnet 4.5", TOOL_TURN.map((m, i) => (i === 1 ? { role: "user", content: [{ type: "text", text: "看看" }, { type: "image_url", image_url: { url: "data:image/jpeg;base64,/9j/4AAQ" } }] } : m)), "sk-ant", undefined, undefined, [READ_FILE_TOOL]);
    assert.equal(reply.text, "我来读取文件。");
    const request = provider.requests[0]!;
    assert.equal(request.path, "/v1/messages");
    assert.equal(header("x-api-key"), "sk-ant");
    assert.equal(header("anthropic-version"), "2023-06-01");
    assert.equal(header("authorization"), undefined);
    assert.equal(
      request.body,
      JSON.stringify({
        model: "claude-sonnet-4-5",
        system: "规则一\n\n规则二",
        messages: [
          { role: "user", content: [{ type: "text", text: "看看" }, { type: "image", source: { type: "base64", media_type: "image/jpeg", data: "/9j/4AAQ" } }] },
          {
            role: "assistant",
            content: [
              { type: "tool_use", id: "call_a", name: "read_file", input: { path: "a.txt" } },
              { type: "tool_use", id: "call_b", name: "read_file", input: { path: "b.txt" } },
            ],
          },
          {
            role: "user",
            content: [
              { type: "tool_result", tool_use_id: "call_a", content: "A", is_error: false },
              { type: "tool_result", tool_use_id: "call_b", content: "不存在", is_error: true },
            ],
          },
          { role: "user", content: "继续" },
        ],
        max_tokens: 4096,
        stream: true,
        tools: [{ name: "read_file", description: "读取文件", input_schema: READ_FILE_TOOL.inputSchema }],
      }),
    );
  });

  test("messages: without a system message", async () => {
    configure({ anthropic: { baseUrl: provider.url + "/v1" } });
    provider.reply({ fixture: "anthropic-text.sse" });
    await streamAnthropic("anthropic", "claude-x", [{ role: "user", content: "hi" }], "k", undefined, undefined, [], undefined, 100);
    assert.equal(provider.requests[0]!.path, "/v1/messages");
    assert.equal(
      provider.requests[0]!.body,
      JSON.stringify({ model: "claude-x", system: "You are Quelvarin, a helpful coding assistant.", messages: [{ role: "user", content: "hi" }], max_tokens: 100, stream: true }),
    );
  });

  test("responses: whole body", async () => {
    configure({ openai: { baseUrl: provider.url + "/v1", protocol: "responses" } });
    provider.reply({ fixture: "responses-tools.sse" });
    const reply = await streamResponses("openai", "GPT-5", TOOL_TURN, "sk-r", undefined, undefined, [READ_FILE_TOOL], undefined, 512);
    assert.deepEqual(reply.usage, { inputTokens: 38, outputTokens: 19 });
    const request = provider.requests[0]!;
    assert.equal(request.path, "/v1/responses");
    assert.equal(header("authorization"), "Bearer sk-r");
    assert.equal(
      request.body,
      JSON.stringify({
        model: "gpt-5",
        instructions: "规则一\n\n规则二",
        input: [
          { role: "user", content: [{ type: "input_text", text: "看看" }, { type: "input_image", image_url: "data:image/png;base64,iVBORw0K" }] },
          { type: "function_call", call_id: "call_a", name: "read_file", arguments: '{"path":"a.txt"}' },
          { type: "function_call_output", call_id: "call_a", output: "A" },
          { type: "function_call", call_id: "call_b", name: "read_file", arguments: '{"path":"b.txt"}' },
          { type: "function_call_output", call_id: "call_b", output: "不存在" },
          { role: "user", content: "继续" },
        ],
        stream: true,
        max_output_tokens: 512,
        tools: [{ type: "function", name: "read_file", description: "读取文件", parameters: READ_FILE_TOOL.inputSchema }],
        tool_choice: "auto",
      }),
    );
  });

  test("responses: no instructions key without system messages", async () => {
    configure({ openai: { baseUrl: provider.url + "/v1", protocol: "responses" } });
    provider.reply({ fixture: "responses-text.sse" });
    await streamResponses("openai", "o4-mini", [{ role: "user", content: "hi" }], "k");
    assert.equal(provider.requests[0]!.body, JSON.stringify({ model: "o4-mini", input: [{ role: "user", content: "hi" }], stream: true }));
  });

  test("a probe target sends the model as given, its own headers, and never follows a redirect", async () => {
    configure({ anthropic: { headers: { "X-Configured": "no" } } });
    provider.reply({ fixture: "anthropic-text.sse" });
    const probe = { endpoint: provider.url + "/gw/v1/messages", headers: { "X-Probe": "yes" } };
    await streamAnthropic("anthropic", "Claude Sonnet 4.5", [{ role: "user", content: "hi" }], "k", undefined, undefined, [], undefined, 1, probe);
    assert.equal(provider.requests[0]!.path, "/gw/v1/messages");
    assert.equal(header("x-probe"), "yes");
    assert.equal(header("x-configured"), undefined);
    assert.equal(JSON.parse(provider.requests[0]!.body).model, "Claude Sonnet 4.5");

    provider.requests.length = 0;
    provider.reply({ status: 307, headers: { location: provider.url + "/elsewhere" } });
    const got = await outcome(() => streamOpenAICompat("openai", "m", [{ role: "user", content: "hi" }], "k", undefined, undefined, [], undefined, undefined, 1, { endpoint: provider.url + "/v1/chat/completions" }));
    assert.match((got as { error: string }).error, /^TRANSPORT_NETWORK: /);
    assert.deepEqual(provider.requests.map((r) => r.path), ["/v1/chat/completions"]);
  });
});

describe("keys never reach an unsafe endpoint", () => {
  const unsafe = [
    "http://192.168.1.20:8080/v1",
    "http://10.0.0.1/v1",
    "http://example.com/v1",
    "http://127.0.0.2:9/v1",
    "http://localhost.example.com/v1",
    "https://user:pw@example.com/v1",
    "https://example.com/v1?key=1",
    "https://example.com/v1#frag",
    "file:///etc/passwd",
    "ftp://example.com/v1",
    "javascript:alert(1)",
    "not a url",
  ];
  let calls: string[];
  const realFetch = globalThis.fetch;
  beforeEach(() => {
    calls = [];
    globalThis.fetch = (async (input: string) => {
      calls.push(String(input));
      throw new Error("must not be called");
    }) as typeof fetch;
  });
  afterEach(() => {
    globalThis.fetch = realFetch;
  });

  const runners = [
    (probe?: { endpoint: string }) => streamOpenAICompat("oneapi-x", "m", [{ role: "user", content: "hi" }], "sk-secret", undefined, undefined, [], undefined, undefined, undefined, probe),
    (probe?: { endpoint: string }) => streamAnthropic("oneapi-x", "m", [{ role: "user", content: "hi" }], "sk-secret", undefined, undefined, [], undefined, undefined, probe),
    (probe?: { endpoint: string }) => streamResponses("oneapi-x", "m", [{ role: "user", content: "hi" }], "sk-secret", undefined, undefined, [], undefined, undefined, probe),
  ];

  for (const url of unsafe) {
    test(url, async () => {
      for (const [i, protocol] of (["openai", "anthropic", "responses"] as const).entries()) {
        configure({ "oneapi-x": { baseUrl: url, protocol, models: ["m"] } });
        assert.deepEqual(await outcome(() => runners[i]!()), { error: "ENDPOINT_NOT_FOUND" }, "configured " + protocol);
        assert.deepEqual(await outcome(() => runners[i]!({ endpoint: url })), { error: "ENDPOINT_NOT_FOUND" }, "probe " + protocol);
      }
      assert.deepEqual(calls, []);
    });
  }

  test("a gateway without any base URL", async () => {
    assert.deepEqual(await outcome(() => runners[0]!()), { error: "ENDPOINT_NOT_FOUND" });
    assert.deepEqual(calls, []);
  });
});

describe("failures of one request", () => {
  beforeEach(() => configure({ openai: { baseUrl: provider.url + "/v1" } }));
  const ask = () => streamOpenAICompat("openai", "m", [{ role: "user", content: "hi" }], "k");

  test("error statuses, Retry-After and large error bodies", async () => {
    provider.reply(
      { status: 500, body: "x".repeat(8193) },
      { status: 500, body: '{"error":{"message":"boom"}}' + " ".repeat(8192 - 28) },
      { status: 429, body: '{"error":{"message":"rate limited"}}', retryAfter: 12 },
    );
    await assert.rejects(ask(), (e: ProviderFailureError) => e.message === "API_500: 错误正文超过 8192 字节，已停止读取；不据截断正文自动重试或升级" && e.errorResponseIncomplete === true);
    await assert.rejects(ask(), { message: "API_500: boom" });
    await assert.rejects(ask(), (e: ProviderFailureError) => e.message === "API_429: rate limited" && e.retryAfter === 12);
  });

  test("a reset before the headers is a transport failure; after bytes an interruption", async () => {
    provider.reply({ resetBeforeHeaders: true }, { fixture: "openai-text.sse", resetAfter: 300, splits: [300] });
    assert.match((await outcome(ask) as { error: string }).error, /^TRANSPORT_NETWORK: /);
    assert.match((await outcome(ask) as { error: string }).error, /^STREAM_INTERRUPTED: .*；已收到响应字节，不会自动重放$/);
  });

  test("a stream split inside characters and between CR and LF over the wire", async () => {
    const text = Buffer.from("你好，世界 €5 🚀");
    provider.reply({ fixture: "anthropic-text.sse", crlf: true, splits: Array.from({ length: 200 }, (_, i) => 37 * i + 1), delayMs: 1 });
    configure({ anthropic: { baseUrl: provider.url } });
    const reply = await streamAnthropic("anthropic", "m", [{ role: "user", content: "hi" }], "k");
    assert.equal(reply.text, text.toString());
  });

  test("the caller's abort of a stalled stream passes as the caller's reason", async () => {
    // The stall comes after the first two text deltas.
    provider.reply({ fixture: "openai-text.sse", stallAfter: 1100, splits: [1100] });
    const controller = new AbortController();
    const reason = new Error("FAILOVER_DEADLINE: 本次模型调用已达到整体时限，已停止请求与切换");
    let run!: Promise<unknown>;
    await new Promise<void>((resolve) => {
      run = streamOpenAICompat("openai", "m", [{ role: "user", content: "hi" }], "k", (text) => text === "你好，世界" && resolve(), controller.signal);
      run.catch(() => resolve());
    });
    controller.abort(reason);
    await assert.rejects(run, (e) => e === reason);
  });
});

describe("conversation conversion", () => {
  const png = "data:image/png;base64,iVBORw0KGgo=";
  test("a non-data image fails only the messages protocol", () => {
    const messages: ChatMessage[] = [{ role: "user", content: [{ type: "image_url", image_url: { url: "https://example.com/a.png" } }] }];
    assert.throws(() => anthropicMessageHistory(messages), { message: "INVALID_IMAGE_ATTACHMENT" });
    assert.deepEqual(openAIMessageHistory(messages), [{ role: "user", content: messages[0]!.content }]);
    assert.deepEqual(responsesInputHistory(messages), [{ role: "user", content: [{ type: "input_image", image_url: "https://example.com/a.png" }] }]);
    for (const url of ["data:image/svg+xml;base64,PHN2Zz4=", "data:image/png;base64,a b", "data:image/png,raw"]) {
      assert.throws(() => anthropicMessageHistory([{ role: "user", content: [{ type: "image_url", image_url: { url } }] }]), { message: "INVALID_IMAGE_ATTACHMENT" });
    }
    assert.doesNotThrow(() => anthropicMessageHistory([{ role: "user", content: [{ type: "image_url", image_url: { url: png } }] }]));
  });

  test("the caller's messages are never changed", () => {
    const snapshot = JSON.stringify(TOOL_TURN);
    openAIMessageHistory(TOOL_TURN);
    anthropicMessageHistory(TOOL_TURN);
    responsesInputHistory(TOOL_TURN);
    assert.equal(JSON.stringify(TOOL_TURN), snapshot);
  });

  test("an assistant text with tool exchanges keeps its text block in the messages protocol", () => {
    const [assistant] = anthropicMessageHistory([{ role: "assistant", content: "先读", toolExchange: [{ call: { id: "c", name: "t", arguments: {} }, content: "r" }] }]);
    assert.deepEqual(assistant, { role: "assistant", content: [{ type: "text", text: "先读" }, { type: "tool_use", id: "c", name: "t", input: {} }] });
  });

  test("chatContentToText", () => {
    assert.equal(
      chatContentToText([{ type: "text", text: "a" }, { type: "image_url", image_url: { url: png } }, { type: "input_audio", input_audio: { data: "", format: "mp3" } }]),
      "a\n[图片附件]\n[音频附件：原始音频不在文本摘要中]",
    );
  });

  test("API model names", () => {
    const cases: [string, string, string][] = [
      ["anthropic", "Claude Opus 4.1", "claude-opus-4-1"],
      ["deepseek", "DeepSeek R2", "deepseek-reasoner"],
      ["minimax", "abab6.5s", "abab6.5s-chat"],
      ["kimi", "Kimi K2", "kimi-k2-0711-preview"],
      ["openai", "gpt-5 ", "gpt-5 "],
      ["oneapi-1", "GPT-5", "GPT-5"],
      ["openai", "Claude Opus 4.1", "Claude Opus 4.1"],
      ["openai", "constructor", "constructor"],
    ];
    for (const [id, display, api] of cases) assert.equal(toApiModelName(id, display), api, `${id} ${display}`);
  });
});

describe("audio rules", () => {
  // A minimal valid WAV header (44 bytes) as canonical base64.
  const wav = Buffer.concat([Buffer.from("RIFF"), Buffer.alloc(4), Buffer.from("WAVE"), Buffer.alloc(32)]).toString("base64");
  const audio = (role: "user" | "assistant" = "user", format = "wav", data = wav): ChatMessage => ({
    role,
    content: [{ type: "input_audio", input_audio: { data, format: format as "wav" } }],
  });
  const cases: [string, ChatMessage[], string | undefined][] = [
    ["one user wav", [audio()], undefined],
    ["twelve parts", Array.from({ length: 12 }, () => audio()), undefined],
    ["thirteen parts", Array.from({ length: 13 }, () => audio()), "INVALID_AUDIO_ATTACHMENT: 音频数量或总字节超过附件预算"],
    ["assistant audio", [audio("assistant")], "INVALID_AUDIO_ATTACHMENT: 原始音频只能作为用户 mp3/wav 输入"],
    ["ogg format", [audio("user", "ogg")], "INVALID_AUDIO_ATTACHMENT: 原始音频只能作为用户 mp3/wav 输入"],
    ["an mp3 that is a wav", [audio("user", "mp3")], "音频文件头与声明格式不符；未发送"],
    ["not base64", [audio("user", "wav", "!!!!")], "音频 base64 无效或超限"],
  ];
  for (const [name, messages, error] of cases) {
    test(name, () => {
      if (error === undefined) assert.doesNotThrow(() => validateChatAudio(messages));
      else assert.throws(() => validateChatAudio(messages), { message: error });
    });
  }

  test("audio is refused by the messages and responses protocols before sending", async () => {
    configure({ anthropic: { baseUrl: provider.url }, openai: { baseUrl: provider.url + "/v1", protocol: "responses" } });
    assert.deepEqual(await outcome(() => streamAnthropic("anthropic", "m", [audio()], "k")), { error: "AUDIO_REQUIRES_TRANSCRIPTION: Anthropic 接线须先通过 ASR 转写音频" });
    assert.deepEqual(await outcome(() => streamResponses("openai", "m", [audio()], "k")), { error: "AUDIO_REQUIRES_TRANSCRIPTION: Responses 接线须先通过 ASR 转写音频" });
    assert.equal(provider.requests.length, 0);
  });
});

describe("sampleRecords", () => {
  const records = Array.from({ length: 10 }, (_, i) => i);
  const cases: [number[], number, number, { sampled: number[]; omitted: number }][] = [
    [records, 300, 80, { sampled: [0, 5, 9], omitted: 7 }],
    [records, 800, 80, { sampled: records, omitted: 0 }],
    [records, 10, 80, { sampled: [0], omitted: 9 }],
    [[], 100, 80, { sampled: [], omitted: 0 }],
    [records, 450, 80, { sampled: [0, 2, 5, 7, 9], omitted: 5 }],
  ];
  for (const [input, budget, min, expected] of cases) {
    test(`${input.length} records, budget ${budget}`, () => assert.deepEqual(sampleRecords(input, budget, min), expected));
  }
});
