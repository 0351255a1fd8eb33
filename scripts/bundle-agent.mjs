// Bundles the agent engine (agent/index.ts) into one ES2020 script for the embedded
// interpreter: an IIFE that leaves its exports on the global `QuelvarinCore`.
// Usage: node scripts/bundle-agent.mjs OUTFILE
import { build } from "esbuild";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outfile = process.argv[2];
if (!outfile) {
  console.error("usage: node scripts/bundle-agent.mjs OUTFILE");
  process.exit(2);
}

try {
  await build({
    entryPoints: [path.join(root, "agent/index.ts")],
    outfile,
    bundle: true,
    format: "iife",
    globalName: "QuelvarinCore",
    platform: "neutral",
    mainFields: ["module", "main"],
    // The embedded engine speaks ES2020: newer syntax is lowered here, at build time.
    target: "es2020",
    charset: "utf8",
    legalComments: "none",
    logLevel: "warning",
    absWorkingDir: root,
  });
} catch {
  process.exit(1);
}
