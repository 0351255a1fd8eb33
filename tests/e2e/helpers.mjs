// Shared helpers of the end-to-end tests: run the built programs in a scratch folder
// with their own data directory, so tests never touch the user's real settings.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const QV_BIN = process.env.QV_BIN;
export const QV_PROBE = process.env.QV_PROBE;
if (!QV_BIN || !QV_PROBE) throw new Error("QV_BIN and QV_PROBE must name the built programs");

const tmpRoot = process.env.QV_TEST_TMP ?? os.tmpdir();

// A fresh folder that is removed when the process ends.
export function scratch(prefix = "qv-e2e-") {
  fs.mkdirSync(tmpRoot, { recursive: true });
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(tmpRoot, prefix)));
  process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Environment with a private data folder (XDG_DATA_HOME) and HOME.
export function isolatedEnv(extra = {}) {
  const home = scratch("qv-home-");
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") };
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// Runs a program; returns { status, stdout, stderr } with text decoded as UTF-8.
export function runProgram(bin, args, { env = isolatedEnv(), cwd, input, timeout = 60000 } = {}) {
  const res = spawnSync(bin, args, { env, cwd, input, timeout, encoding: "utf8" });
  if (res.error) throw res.error;
  return { status: res.status, signal: res.signal, stdout: res.stdout, stderr: res.stderr };
}

export const quelvarin = (args, opts) => runProgram(QV_BIN, args, opts);
export const probe = (args, opts) => runProgram(QV_PROBE, args, opts);

// The same as runProgram without blocking this process, for tests whose peers (a loopback
// provider) run in this process's own event loop.
export function runProgramAsync(bin, args, { env = isolatedEnv(), cwd, input, timeout = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, cwd, stdio: ["pipe", "pipe", "pipe"] });
    const out = [];
    const err = [];
    const timer = setTimeout(() => child.kill("SIGKILL"), timeout);
    child.stdout.on("data", (d) => out.push(d));
    child.stderr.on("data", (d) => err.push(d));
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on("close", (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout: Buffer.concat(out).toString("utf8"), stderr: Buffer.concat(err).toString("utf8") });
    });
    child.stdin.on("error", () => {});
    child.stdin.end(input ?? "");
  });
}

export const quelvarinAsync = (args, opts) => runProgramAsync(QV_BIN, args, opts);
