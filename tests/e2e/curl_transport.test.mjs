// The curl provider transport and model discovery through the program's command catalogue
// (qv-probe transport call), against loopback fakes run here: an HTTPS provider whose
// certificate curl trusts through CURL_CA_BUNDLE, and a plain-HTTP local gateway.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { after, before, test } from "node:test";
import { QV_PROBE, isolatedEnv, scratch } from "./helpers.mjs";

// The probe runs while this process serves the fakes, so it must not block the loop.
function call(name, args, env = isolatedEnv()) {
  return new Promise((resolve, reject) => {
    const child = spawn(QV_PROBE, ["transport", "call", name], { env });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("close", (status) => {
      if (status === 0) resolve(JSON.parse(stdout));
      else if (stdout.startsWith("ERR:")) resolve({ error: stdout.slice(4).trim() });
      else reject(new Error(`probe exited ${status}: ${stdout}${stderr}`));
    });
    child.stdin.end(JSON.stringify(args));
  });
}

const received = [];
let provider;
let gateway;
let caFile;

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

function record(req, done) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const entry = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString("utf8") };
    received.push(entry);
    done(entry);
  });
}

let providerPort;
let gatewayPort;

before(async () => {
  const dir = scratch("qv-curl-");
  const key = path.join(dir, "key.pem");
  caFile = path.join(dir, "cert.pem");
  const made = spawnSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", caFile,
  ]);
  assert.equal(made.status, 0, String(made.stderr));
  provider = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(caFile) }, (req, res) => {
    record(req, (entry) => {
      if (entry.url === "/v1/chat/completions") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "X-Request-Id": "r1", "Retry-After": "1" });
        res.write('data: {"choices":[{"delta":{"content":"hi"}}]}\n\n');
        res.end("data: [DONE]");
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ length: Buffer.byteLength(entry.body) }));
    });
  });
  providerPort = await listen(provider);
  gateway = http.createServer((req, res) => {
    record(req, () => {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end('{"data":[{"id":" m1 "},{"id":"m1"},{"name":"m2","supports_vision":true},"m3",{"id":""}]}');
    });
  });
  gatewayPort = await listen(gateway);
});

after(() => {
  provider?.close();
  gateway?.close();
});

const trusted = () => isolatedEnv({ CURL_CA_BUNDLE: caFile });

function request(overrides = {}) {
  return {
    requestId: "curl_0123456789abcdef0123456789abcdef",
    url: `https://127.0.0.1:${providerPort}/v1/chat/completions`,
    method: "POST",
    headers: [["authorization", "Bearer sk-e2e"], ["content-type", "application/json"]],
    body: "{}",
    ...overrides,
  };
}

test("requests that break the rules are refused before curl starts", async () => {
  const before = received.length;
  const cases = [
    [{ requestId: "c".repeat(129) }, "CURL_TRANSPORT: invalid request identifier"],
    [{ url: `http://127.0.0.1:${providerPort}/v1` }, "CURL_TRANSPORT: provider URL must be HTTPS without embedded credentials"],
    [{ headers: Array.from({ length: 65 }, (_, i) => [`x-h${i}`, "v"]) }, "CURL_TRANSPORT: too many request headers"],
  ];
  for (const [change, error] of cases) {
    assert.deepEqual(await call("curl_provider_fetch", { request: request(change) }, trusted()), { error });
  }
  assert.equal(received.length, before);
});

test("a 200 KiB body reaches the provider unchanged and the answer comes back whole", async () => {
  let body = '{"messages":[';
  while (body.length < 200 * 1024) body += '{"role":"user","content":"line\\nwith \\"quotes\\" and \\\\ slashes"},';
  body += '{"role":"user","content":"@end"}]}';
  const answer = await call("curl_provider_fetch", { request: request({ url: `https://127.0.0.1:${providerPort}/echo`, body }) }, trusted());
  assert.deepEqual(answer, { value: { body: JSON.stringify({ length: body.length }), status: 200, statusText: "" }, messages: [] });
  const seen = received.at(-1);
  assert.equal(seen.body, body);
  assert.equal(seen.headers.authorization, "Bearer sk-e2e");
  assert.equal(seen.headers.expect, undefined);
});

test("a stream sends one headers event with 200, then the body without the status marker", async () => {
  const answer = await call("curl_provider_stream", { request: request(), onChunk: "channel-1" }, trusted());
  assert.deepEqual(answer.value, { body: "", status: 200, statusText: "" });
  const [first, ...rest] = answer.messages;
  assert.deepEqual(first, { kind: "headers", status: 200, headers: [["Content-Type", "text/event-stream"], ["Retry-After", "1"]] });
  assert.ok(rest.length >= 1 && rest.every((m) => m.kind === "data"));
  const text = Buffer.from(rest.flatMap((m) => m.bytes)).toString("utf8");
  assert.equal(text, 'data: {"choices":[{"delta":{"content":"hi"}}]}\n\ndata: [DONE]');
  assert.deepEqual(await call("abort_curl_provider_fetch", { requestId: "curl_finished" }), { value: null, messages: [] });
});

test("model discovery through a local gateway over plain HTTP", async () => {
  const args = { providerId: "openai", apiKey: "sk-local", baseUrl: `http://127.0.0.1:${gatewayPort}/v1` };
  assert.deepEqual((await call("discover_model_catalog", args)).value, [
    { id: "m1", capabilities: {} },
    { id: "m2", capabilities: { vision: true } },
    { id: "m3", capabilities: {} },
  ]);
  assert.deepEqual((await call("discover_models", { ...args, headers: null })).value, ["m1", "m2", "m3"]);
  const seen = received.at(-1);
  assert.equal(seen.url, "/v1/models");
  assert.equal(seen.headers.authorization, "Bearer sk-local");
  assert.deepEqual(await call("discover_model_catalog", { ...args, apiKey: "   " }), { error: "API Key 不能为空" });
  assert.deepEqual(await call("discover_model_catalog", { ...args, baseUrl: "http://192.168.1.1/v1" }), {
    error: "Base URL 仅支持 HTTPS，或 localhost / 127.0.0.1 / [::1] 本机网关",
  });
});
