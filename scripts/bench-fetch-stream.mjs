// Benchmark of the script host's streaming fetch: a loopback server sends server-sent
// events, a driver script reads them through fetch → ReadableStream → TextDecoder.
// Reports throughput (MB/s over 30 MiB) and the median time from the server writing an
// event to the script having read it (measured through the run's event channel, so it
// includes a pipe hop). Usage: node scripts/bench-fetch-stream.mjs [path/to/qv-probe]
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

const probe = process.argv[2] ?? path.resolve("build/tests/qv-probe");
// Under the 32 MiB response cap.
const TOTAL = 30 * 1024 * 1024;
const ROUNDS = 200;

const line = "data: " + JSON.stringify({ choices: [{ delta: { content: "x".repeat(200) } }] }) + "\n\n";
const block = Buffer.from(line.repeat(Math.ceil(65536 / line.length)));

let pingRes = null;
const server = http.createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/event-stream" });
  if (req.url === "/bulk") {
    let sent = 0;
    const pump = () => {
      while (sent < TOTAL) {
        const n = Math.min(block.length, TOTAL - sent);
        sent += n;
        if (!res.write(n === block.length ? block : block.subarray(0, n))) return void res.once("drain", pump);
      }
      res.end();
    };
    pump();
  } else {
    res.flushHeaders();
    pingRes = res;
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const driver = `(async () => {
  const decoder = new TextDecoder();
  const started = performance.now();
  const bulk = await fetch("${base}/bulk");
  const reader = bulk.body.getReader();
  let bytes = 0, chars = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    bytes += value.byteLength;
    chars += decoder.decode(value, { stream: true }).length;
  }
  const seconds = (performance.now() - started) / 1000;
  const ping = (await fetch("${base}/ping")).body.getReader();
  __quelvarinEmitEvent(JSON.stringify({ type: "ready" }));
  for (let i = 0; i < ${ROUNDS}; i++) {
    const { value } = await ping.read();
    decoder.decode(value, { stream: true });
    __quelvarinEmitEvent(JSON.stringify({ type: "seen" }));
  }
  await ping.cancel();
  return JSON.stringify({ bytes, chars, seconds });
})()`;
const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "qv-bench-")), "driver.js");
fs.writeFileSync(file, driver);

const child = spawn(probe, ["script", file], { stdio: ["ignore", "pipe", "pipe"] });
const latencies = [];
let sentAt = 0n;
const sendPing = () => {
  sentAt = process.hrtime.bigint();
  pingRes.write(`data: {"n":${latencies.length}}\n\n`);
};
let pending = "";
child.stderr.on("data", (d) => {
  pending += d;
  let nl;
  while ((nl = pending.indexOf("\n")) >= 0) {
    const text = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    if (text.includes('"ready"')) sendPing();
    else if (text.includes('"seen"')) {
      latencies.push(Number(process.hrtime.bigint() - sentAt) / 1e6);
      if (latencies.length < ROUNDS) sendPing();
    }
  }
});
let out = "";
child.stdout.on("data", (d) => (out += d));
await new Promise((r) => child.on("close", r));
server.close();
pingRes?.destroy();
const result = JSON.parse(out);
latencies.sort((a, b) => a - b);
const mbps = result.bytes / 1e6 / result.seconds;
console.log(`throughput: ${mbps.toFixed(1)} MB/s (${result.bytes} bytes in ${result.seconds.toFixed(3)} s)`);
console.log(`latency: median ${latencies[latencies.length >> 1].toFixed(3)} ms, p90 ${latencies[Math.floor(latencies.length * 0.9)].toFixed(3)} ms`);
