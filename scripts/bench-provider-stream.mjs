// Benchmark of the provider stream reader (agent/providers/streamBench.ts) under node.
// Usage: node scripts/bench-provider-stream.mjs
import { build } from "esbuild";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outfile = path.join(root, "build/bench/streamBench.mjs");
await build({
  entryPoints: [path.join(root, "agent/providers/streamBench.ts")],
  outfile,
  bundle: true,
  format: "esm",
  platform: "node",
  target: "node20",
  logLevel: "warning",
});
const { runStreamBenchmark } = await import(pathToFileURL(outfile).href);
await runStreamBenchmark((line) => console.log(line));
