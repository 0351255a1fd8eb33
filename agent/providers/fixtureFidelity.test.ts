// The recorded streams are checked against the providers' official client libraries:
// both must read every fixture into the same text, thinking, tool calls and usage, so a
// fixture that drifts from the real wire shapes fails here, not in production.
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";
import { startFakeProvider, type FakeProvider } from "../../tests/fake-provider/fakeProvider.mjs";
import { streamAnthropic, streamOpenAICompat, streamResponses } from "./chat";
import type { StreamedReply } from "./chatStream";
import { PROVIDER_CONFIG_KEY } from "./providerConfig";
import { installMemoryStorage } from "./testSupport";

let provider: FakeProvider;
before(async () => {
  provider = await startFakeProvider();
});
after(async () => {
  await provider.close();
});
beforeEach(() => {
  installMemoryStorage();
  localStorage.setItem(
    PROVIDER_CONFIG_KEY,
    JSON.stringify({
      providers: {
        "oneapi-openai": { baseUrl: provider.url + "/v1", protocol: "openai", models: ["m"] },
        "oneapi-anthropic": { baseUrl: provider.url, protocol: "anthropic", models: ["m"] },
        "oneapi-responses": { baseUrl: provider.url + "/v1", protocol: "responses", models: ["m"] },
      },
      updatedAt: "",
    }),
  );
});

const hi = [{ role: "user" as const, content: "hi" }];
const parse = (text: string | undefined) => (text ? (JSON.parse(text) as Record<string, unknown>) : {});

async function viaOpenAI(fixture: string): Promise<StreamedReply> {
  provider.reply({ fixture });
  const client = new OpenAI({ apiKey: "k", baseURL: provider.url + "/v1", maxRetries: 0 });
  const done = await client.chat.completions.stream({ model: "m", messages: hi }).finalChatCompletion();
  const message = done.choices[0]!.message;
  return {
    text: message.content ?? "",
    thinking: "",
    usage: { inputTokens: done.usage?.prompt_tokens ?? 0, outputTokens: done.usage?.completion_tokens ?? 0 },
    toolCalls: (message.tool_calls ?? []).map((c) => {
      const fn = (c as { function: { name: string; arguments: string } }).function;
      return { id: c.id, name: fn.name, arguments: parse(fn.arguments) };
    }),
  };
}

async function viaAnthropic(fixture: string): Promise<StreamedReply> {
  provider.reply({ fixture });
  const client = new Anthropic({ apiKey: "k", baseURL: provider.url, maxRetries: 0 });
  const done = await client.messages.stream({ model: "m", max_tokens: 4096, messages: hi }).finalMessage();
  const reply: StreamedReply = { text: "", thinking: "", usage: { inputTokens: done.usage.input_tokens, outputTokens: done.usage.output_tokens }, toolCalls: [] };
  for (const block of done.content) {
    if (block.type === "text") reply.text += block.text;
    else if (block.type === "thinking") reply.thinking += block.thinking;
    else if (block.type === "tool_use") reply.toolCalls.push({ id: block.id, name: block.name, arguments: block.input as Record<string, unknown> });
  }
  return reply;
}

async function viaResponses(fixture: string): Promise<StreamedReply> {
  provider.reply({ fixture });
  const client = new OpenAI({ apiKey: "k", baseURL: provider.url + "/v1", maxRetries: 0 });
  const done = await client.responses.stream({ model: "m", input: "hi" }).finalResponse();
  const reply: StreamedReply = { text: done.output_text, thinking: "", usage: { inputTokens: done.usage?.input_tokens ?? 0, outputTokens: done.usage?.output_tokens ?? 0 }, toolCalls: [] };
  for (const item of done.output) {
    if (item.type === "reasoning") for (const part of item.summary) reply.thinking += part.text;
    else if (item.type === "function_call") reply.toolCalls.push({ id: item.call_id, name: item.name, arguments: parse(item.arguments) });
  }
  return reply;
}

const cases: [string, (f: string) => Promise<StreamedReply>, () => Promise<StreamedReply>][] = [
  ["openai-text.sse", viaOpenAI, () => streamOpenAICompat("oneapi-openai", "m", hi, "k")],
  ["openai-tools.sse", viaOpenAI, () => streamOpenAICompat("oneapi-openai", "m", hi, "k")],
  ["anthropic-text.sse", viaAnthropic, () => streamAnthropic("oneapi-anthropic", "m", hi, "k")],
  ["anthropic-tools.sse", viaAnthropic, () => streamAnthropic("oneapi-anthropic", "m", hi, "k")],
  ["responses-text.sse", viaResponses, () => streamResponses("oneapi-responses", "m", hi, "k")],
  ["responses-tools.sse", viaResponses, () => streamResponses("oneapi-responses", "m", hi, "k")],
];

for (const [fixture, official, ours] of cases) {
  test(`${fixture} reads the same through the official client`, async () => {
    const expected = await official(fixture);
    provider.reply({ fixture });
    const got = await ours();
    assert.deepEqual(got, expected);
    assert.ok(got.text !== "" || got.toolCalls.length > 0);
  });
}
