// Shared helpers of the script-host web tests: run a driver script through
// `qv-probe script` without blocking this process, so loopback servers in the test
// can answer while the run goes on.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { QV_PROBE, isolatedEnv, scratch } from "./helpers.mjs";

const dir = scratch("qv-web-");
const env = isolatedEnv();
let n = 0;

// Runs `source` as a driver; resolves { out, status, events } (out without the newline).
export function runDriver(source, { onEvent } = {}) {
  const file = path.join(dir, `driver-${n++}.js`);
  fs.writeFileSync(file, source);
  return new Promise((resolve, reject) => {
    const child = spawn(QV_PROBE, ["script", file], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const events = [];
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => {
      err += d;
      let nl;
      while ((nl = err.indexOf("\n")) >= 0) {
        const text = err.slice(0, nl);
        err = err.slice(nl + 1);
        if (text.startsWith("EVENT:")) {
          const event = JSON.parse(text.slice(6));
          events.push(event);
          onEvent?.(event);
        }
      }
    });
    child.on("error", reject);
    child.on("close", (status) => resolve({ out: out.trimEnd(), status, events }));
  });
}

// Runs an async function body in the host and answers its JSON-parsed result; a host
// failure fails the test with the host's text.
export async function hostEval(body) {
  const res = await runDriver(`(async () => { ${body} })().then((v) => JSON.stringify(v === undefined ? null : v))`);
  if (res.status !== 0) throw new Error(`host run failed: ${res.out}`);
  return JSON.parse(res.out);
}

// The message of a thrown value as "Name: message" (name from the error's own name).
export const describeError = `const describe = (e) => (e && e.name ? e.name : typeof e) + ": " + (e && e.message !== undefined ? e.message : String(e));
const outcome = async (fn) => { try { const v = await fn(); return { ok: v }; } catch (e) { return { error: describe(e) }; } };`;

// A small deterministic generator, so a failing case can be replayed.
export function prng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
