import http from "node:http";
import type { AddressInfo } from "node:net";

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
