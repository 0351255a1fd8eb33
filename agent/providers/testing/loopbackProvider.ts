import http from "node:http";
import type { AddressInfo } from "node:net";
import type { StreamOpenAICompat } from "../chatBindings";
import { parseRetryAfter } from "../failoverPolicy";

// A provider on 127.0.0.1 for tests that need a real HTTP exchange. Each request is
// recorded with its raw body and answered by the test's handler; a handler that never
// answers leaves the client waiting for headers.

export interface RecordedRequest {
  path: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}

export type LoopbackHandler = (request: RecordedRequest, response: http.ServerResponse) => void;

export interface LoopbackProvider {
  url: string;
  requests: RecordedRequest[];
  // Resolves when the next request has been read completely.
  nextRequest(): Promise<RecordedRequest>;
  close(): Promise<void>;
}

export function sseAnswer(response: http.ServerResponse, text: string): void {
  response.writeHead(200, { "Content-Type": "text/event-stream" });
  response.write("data: " + JSON.stringify({ choices: [{ delta: { content: text } }] }) + "\n\n");
  response.write("data: " + JSON.stringify({ choices: [{ delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 3, completion_tokens: 1 } }) + "\n\n");
  response.end("data: [DONE]\n\n");
}

export async function startLoopbackProvider(handler: LoopbackHandler): Promise<LoopbackProvider> {
  const requests: RecordedRequest[] = [];
  let waiting: Array<(r: RecordedRequest) => void> = [];
  const server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const recorded = { path: req.url ?? "", headers: req.headers, body: Buffer.concat(chunks).toString("utf8") };
      requests.push(recorded);
      const wake = waiting;
      waiting = [];
      for (const w of wake) w(recorded);
      handler(recorded, res);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    url: "http://127.0.0.1:" + port,
    requests,
    nextRequest: () => new Promise((resolve) => waiting.push(resolve)),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// A minimal chat-completions client for these tests: the real protocol functions belong
// to the provider protocol module; this one sends the same request shape and reads the
// text deltas of the answer.
export function loopbackChatCompletions(baseUrls: Record<string, string>): StreamOpenAICompat {
  return async (providerId, model, messages, apiKey, onDelta, signal, tools = [], _onThinking, _reasoning, maxOutputTokens) => {
    const body: Record<string, unknown> = { model, messages, stream: true, stream_options: { include_usage: true } };
    if (maxOutputTokens !== undefined) body.max_tokens = maxOutputTokens;
    if (tools.length > 0) body.tools = tools;
    const response = await fetch((baseUrls[providerId] ?? "") + "/chat/completions", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + apiKey },
      body: JSON.stringify(body),
      signal,
    });
    if (!response.ok) {
      const detail = await response.text();
      const error = new Error("API_" + response.status + (detail ? ": " + detail : "")) as Error & { retryAfter?: number };
      const retryAfter = parseRetryAfter(response.headers.get("retry-after"));
      if (retryAfter !== undefined) error.retryAfter = retryAfter;
      throw error;
    }
    let text = "";
    const usage = { inputTokens: 0, outputTokens: 0 };
    for (const line of (await response.text()).split("\n")) {
      if (!line.startsWith("data: ") || line === "data: [DONE]") continue;
      const event = JSON.parse(line.slice(6)) as { choices?: Array<{ delta?: { content?: string } }>; usage?: { prompt_tokens: number; completion_tokens: number } };
      const delta = event.choices?.[0]?.delta?.content;
      if (delta) {
        text += delta;
        onDelta?.(text);
      }
      if (event.usage) {
        usage.inputTokens = event.usage.prompt_tokens;
        usage.outputTokens = event.usage.completion_tokens;
      }
    }
    return { text, thinking: "", usage, toolCalls: [] };
  };
}
