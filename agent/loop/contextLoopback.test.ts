// A long conversation against the loopback provider with a small context limit: each
// round builds its window (with the grounded summary when history was dropped), sends it
// over the wire and appends a large tool exchange. Every request the provider receives
// stays within the limit, and compaction happens without an error.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeProvider, type FakeProvider, type RecordedRequest } from "../../tests/fake-provider/fakeProvider.mjs";
import { streamOpenAICompat, type ChatMessage } from "../providers/chat";
import { MODEL_ROUTING_KEY, PROVIDER_CONFIG_KEY } from "../providers/providerConfig";
import { installMemoryStorage } from "../providers/testSupport";
import { resetCompactionServices, setCompactionServices, type StreamChatDetailed } from "./compactionModel";
import { summarizeContext } from "./contextSummary";
import { estimateConversationTokens, prepareContextWindow } from "./contextWindow";

let provider: FakeProvider;
before(async () => {
  provider = await startFakeProvider();
});
after(async () => {
  resetCompactionServices();
  await provider.close();
});

function sse(text: string): string {
  const chunk = (delta: object, finish: string | null) =>
    "data: " + JSON.stringify({ id: "c", object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }], usage: null }) + "\n\n";
  return chunk({ role: "assistant", content: text }, null) + chunk({}, "stop") + "data: [DONE]\n\n";
}

function isSummaryRequest(request: RecordedRequest): boolean {
  const body = JSON.parse(request.body) as { messages: Array<{ role: string; content: string }> };
  return body.messages[0]?.role === "system" && body.messages[0].content.startsWith("总结对话数据");
}

test("every request of a long conversation stays within a small context limit", async () => {
  installMemoryStorage();
  localStorage.setItem(PROVIDER_CONFIG_KEY, JSON.stringify({ providers: { openai: { baseUrl: provider.url + "/v1" } }, updatedAt: "2026-01-01T00:00:00.000Z" }));
  localStorage.setItem(MODEL_ROUTING_KEY, JSON.stringify({ cheapModel: { providerId: "openai", model: "gpt-4.1" } }));
  // The chat layer of this test: one request to the one provider.
  const chat: StreamChatDetailed = async (providerId, model, messages, onDelta, signal, _tools, apiKey, onThinking, _r, options) => {
    const reply = await streamOpenAICompat(providerId, model, messages, apiKey ?? "sk-loopback", onDelta, signal, [], onThinking, undefined, options.maxOutputTokens);
    return { text: reply.text, thinking: reply.thinking, providerId, model, usage: { inputTokens: reply.usage.inputTokens, outputTokens: reply.usage.outputTokens } };
  };
  setCompactionServices({ streamChatDetailed: chat });
  for (let i = 0; i < 400; i++) provider.reply((request) => ({ body: sse(isSummaryRequest(request) ? "用户在逐个检查日志文件，尚未修复。" : "再看下一个文件。") }));

  const limit = 4096;
  const reserve = 1024;
  const task: ChatMessage = { role: "user", content: "任务：找出日志里的错误并修复" };
  let messages: ChatMessage[] = [{ role: "system", content: "你是编码助手" }, task];
  const statuses: string[] = [];
  for (let round = 0; round < 40; round++) {
    let window = prepareContextWindow(messages, limit, new Set([task]));
    if (window.compaction) {
      window = await summarizeContext(window, { providerId: "openai", apiKey: "sk-loopback", onStatus: (s) => statuses.push(s) });
      messages = window.messages.slice();
    }
    assert.ok(estimateConversationTokens(window.messages) <= limit - reserve, `round ${round}`);
    const reply = await streamOpenAICompat("openai", "gpt-4.1", window.messages, "sk-loopback");
    messages.push({
      role: "assistant",
      content: reply.text,
      toolExchange: [{ call: { id: "call_" + round, name: "read_file", arguments: { path: "logs/" + round + ".log" } }, content: ("第 " + round + " 份日志：" + "ERROR 连接超时 ").repeat(60) }],
    });
    messages.push({ role: "user", content: "继续第 " + (round + 1) + " 份" });
  }

  const main = provider.requests.filter((r) => !isSummaryRequest(r));
  const summaries = provider.requests.filter(isSummaryRequest);
  assert.equal(main.length, 40);
  assert.ok(summaries.length > 0, "history was summarised by the cheap model");
  assert.ok(statuses.includes("completed") && !statuses.includes("fallback"));
  for (const request of main) {
    // Even the wire form, with its JSON framing, stays under the model's limit.
    assert.ok(Math.ceil(request.body.length / 4) <= limit, `${request.body.length} characters`);
  }
  const last = JSON.parse(main[main.length - 1]!.body) as { messages: Array<{ content: string }> };
  assert.ok(last.messages.some((m) => typeof m.content === "string" && m.content.includes("模型概括（不替代原文核对）：\n用户在逐个检查日志文件")));
  assert.ok(last.messages.some((m) => m.content === "任务：找出日志里的错误并修复"), "the pinned task is still sent");
});
