// Benchmark of the headless native run from process start to exit: `quelvarin -p hi -o
// json` against the loopback provider answering at once, in a private data folder.
// Usage: node scripts/bench-native-run.mjs [RUNS] [QUELVARIN]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeProvider } from "../tests/fake-provider/fakeProvider.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const runs = Number(process.argv[2] ?? 15);
const bin = path.resolve(process.argv[3] ?? path.join(root, "build/app/quelvarin"));
const probeBin = path.join(path.dirname(bin), "../tests/qv-probe");

const home = fs.mkdtempSync(path.join(os.tmpdir(), "qv-bench-run-"));
const workspace = fs.mkdtempSync(path.join(os.tmpdir(), "qv-bench-ws-"));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") };
const fake = await startFakeProvider();

function setValue(key, value) {
  const r = spawnSync(probeBin, ["kv", "set", key, JSON.stringify(value)], { env, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`kv set ${key}: ${r.stdout}${r.stderr}`);
}
setValue("quelvarin.provider-config.v1", { providers: { "oneapi-bench": { baseUrl: fake.url + "/v1", protocol: "openai", models: ["m"] } } });
setValue("quelvarin.prefs.v1", { providerId: "oneapi-bench", model: "m" });

function once() {
  fake.reply({ fixture: "openai-text.sse" });
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(bin, ["-p", "hi", "-w", workspace, "-o", "json", "--api-key", "k-bench"], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("error", reject);
    child.on("exit", (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) reject(new Error(`exit ${code}: ${out}`));
      else resolve(ms);
    });
  });
}

try {
  await once(); // warm the file cache
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await once());
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`native run start to exit over ${runs} runs: median ${median.toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms (goal < 100 ms)`);
} finally {
  await fake.close();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(workspace, { recursive: true, force: true });
}
