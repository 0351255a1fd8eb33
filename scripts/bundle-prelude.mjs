// Bundles the script host's native prelude (script_host/prelude/index.ts with the web
// polyfills it imports from npm) into one ES2020 script: a single immediately invoked
// function that only sets globals. Usage: node scripts/bundle-prelude.mjs OUTFILE
import { build } from "esbuild";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outfile = process.argv[2];
if (!outfile) {
  console.error("usage: node scripts/bundle-prelude.mjs OUTFILE");
  process.exit(2);
}

try {
  await build({
    entryPoints: [path.join(root, "script_host/prelude/index.ts")],
    outfile,
    bundle: true,
    format: "iife",
    platform: "neutral",
    mainFields: ["module", "main"],
    target: "es2020",
    charset: "utf8",
    legalComments: "inline",
    logLevel: "warning",
    absWorkingDir: root,
  });
} catch {
  process.exit(1);
}
