// A loopback model provider for tests: an HTTP server on 127.0.0.1 (port 0) that answers
// each request with the next scripted reply: a recorded event-stream fixture (optionally
// with CR LF line ends, split at chosen byte offsets, delayed, stalled or cut off), an
// error status with a body and Retry-After, or a connection reset. Every request's
// method, path, headers and body are logged for assertions. Nothing here waits on a
// clock for correctness: delays only shape how bytes reach the client.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

function findFixtureDir() {
  const candidates = [];
  try {
    candidates.push(path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures"));
  } catch {
    // Bundled copies of this module may not have a file URL.
  }
  candidates.push(path.resolve(process.cwd(), "tests/fake-provider/fixtures"));
  return candidates.find((dir) => fs.existsSync(path.join(dir, "openai-text.sse"))) ?? candidates[candidates.length - 1];
}

export const FIXTURE_DIR = findFixtureDir();

export const FIXTURES = {
  openai: ["openai-text.sse", "openai-tools.sse"],
  anthropic: ["anthropic-text.sse", "anthropic-tools.sse", "anthropic-error.sse"],
  responses: ["responses-text.sse", "responses-tools.sse", "responses-failed.sse", "responses-incomplete.sse"],
};

// The raw bytes of a fixture; `crlf` turns every LF into CR LF.
export function readFixture(name, { crlf = false } = {}) {
  const bytes = fs.readFileSync(path.join(FIXTURE_DIR, name));
  if (!crlf) return bytes;
  return Buffer.from(bytes.toString("latin1").replace(/\n/g, "\r\n"), "latin1");
}

// The bytes cut at the given offsets (out-of-range and repeated offsets ignored).
export function splitBytes(bytes, splits) {
  const points = [...new Set((splits ?? []).filter((p) => p > 0 && p < bytes.length))].sort((a, b) => a - b);
  const out = [];
  let start = 0;
  for (const p of points) {
    out.push(bytes.subarray(start, p));
    start = p;
  }
  out.push(bytes.subarray(start));
  return out;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function writeReply(req, res, reply) {
  const status = reply.status ?? 200;
  let body = reply.body ?? (reply.fixture ? readFixture(reply.fixture, { crlf: reply.crlf }) : Buffer.alloc(0));
  if (typeof body === "string") body = Buffer.from(body, "utf8");
  const headers = { "content-type": status < 300 && reply.fixture ? "text/event-stream; charset=utf-8" : "application/json", ...(reply.headers ?? {}) };
  if (reply.retryAfter !== undefined) headers["retry-after"] = String(reply.retryAfter);
  if (reply.resetBeforeHeaders) {
    req.socket.destroy();
    return;
  }
  res.writeHead(status, headers);
  res.flushHeaders();
  let sent = 0;
  for (const piece of splitBytes(body, reply.splits)) {
    if (reply.resetAfter !== undefined && sent + piece.length > reply.resetAfter) {
      res.write(piece.subarray(0, reply.resetAfter - sent));
      await pause(reply.delayMs ?? 10);
      req.socket.destroy();
      return;
    }
    if (reply.stallAfter !== undefined && sent + piece.length > reply.stallAfter) {
      res.write(piece.subarray(0, reply.stallAfter - sent));
      // Hold the connection open until the client gives up.
      await new Promise((resolve) => req.socket.once("close", resolve));
      return;
    }
    res.write(piece);
    sent += piece.length;
    if (reply.delayMs) await pause(reply.delayMs);
    else await new Promise((resolve) => setImmediate(resolve));
  }
  if (reply.stallAtEnd) {
    await new Promise((resolve) => req.socket.once("close", resolve));
    return;
  }
  res.end();
}

export async function startFakeProvider() {
  const requests = [];
  const queue = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks);
      requests.push({ method: req.method, path: req.url, headers: { ...req.headers }, body: raw.toString("utf8"), rawBody: raw });
      const reply = queue.shift() ?? { status: 599, body: JSON.stringify({ error: { message: "no scripted reply" } }) };
      writeReply(req, res, typeof reply === "function" ? reply(requests[requests.length - 1]) : reply).catch(() => req.socket.destroy());
    });
  });
  server.keepAliveTimeout = 1;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    reply(...replies) {
      queue.push(...replies);
    },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
