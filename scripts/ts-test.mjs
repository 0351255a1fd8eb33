// Runs the TypeScript unit tests (*.test.ts beside the code) under node's test runner.
// Each test file is bundled by esbuild for node first, so tests run the same module
// graph the engine bundle uses. Usage: node scripts/ts-test.mjs OUTDIR [FILTER]
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outdir = path.resolve(process.argv[2] ?? path.join(root, "build/ts-tests"));
const filter = process.argv[3] ?? "";
const skip = new Set(["node_modules", "build", ".git", "dist"]);

function findTests(dir, found) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (skip.has(entry.name) || entry.name.startsWith(".")) continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) findTests(full, found);
    else if (/\.test\.tsx?$/.test(entry.name) && full.includes(filter)) found.push(full);
  }
  return found;
}

const tests = findTests(root, []).sort();
fs.rmSync(outdir, { recursive: true, force: true });
fs.mkdirSync(outdir, { recursive: true });
if (tests.length === 0) {
  console.log("no TypeScript tests found");
  process.exit(0);
}
const outputs = [];
for (const file of tests) {
  const rel = path.relative(root, file).replace(/[\\/]/g, "__").replace(/\.tsx?$/, ".mjs");
  const outfile = path.join(outdir, rel);
  await build({
    entryPoints: [file],
    outfile,
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    packages: "external",
    sourcemap: "inline",
    logLevel: "warning",
    absWorkingDir: root,
  });
  outputs.push(outfile);
}
const res = spawnSync(process.execPath, ["--test", "--test-reporter=spec", ...outputs], {
  stdio: "inherit",
  cwd: root,
});
process.exit(res.status ?? 1);
