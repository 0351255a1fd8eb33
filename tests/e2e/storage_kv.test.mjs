// The persistent key-value store through qv-probe: file layout, key and size rules,
// compare-exchange, the cross-process lock, many writers at once, and writers killed in
// the middle of a write.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { isolatedEnv, probe, QV_PROBE } from "./helpers.mjs";

function storeDir(env) {
  return path.join(env.XDG_DATA_HOME, "com.quelvarin.dev", "persistent-kv");
}

function run(args, env, input) {
  const res = probe(args, { env, input });
  return res.stdout;
}

test("values are stored as their exact text, one file per key", () => {
  const env = isolatedEnv();
  assert.equal(run(["kv", "set", "quelvarin.prefs.v1", '{"a":1}'], env), "null\n");
  assert.equal(fs.readFileSync(path.join(storeDir(env), "quelvarin__prefs__v1.json"), "utf8"), '{"a":1}');
  assert.equal(run(["kv", "get", "quelvarin.prefs.v1"], env), JSON.stringify('{"a":1}') + "\n");
  assert.equal(run(["kv", "get", "quelvarin.never"], env), "null\n");
  assert.equal(run(["kv", "set", "quelvarin.empty", ""], env), "null\n");
  assert.equal(run(["kv", "get", "quelvarin.empty"], env), '""\n');
  assert.equal(
    run(["kv", "list"], env),
    '[{"key":"quelvarin.empty","value":""},{"key":"quelvarin.prefs.v1","value":"{\\"a\\":1}"}]\n',
  );
  assert.equal(run(["kv", "remove", "quelvarin.prefs.v1"], env), "null\n");
  assert.equal(run(["kv", "remove", "quelvarin.prefs.v1"], env), "null\n");
  assert.equal(run(["kv", "list", "quelvarin.p"], env), "[]\n");
});

test("keys outside the application, secret keys and oversized values are refused", () => {
  const env = isolatedEnv();
  const cases = [
    [["kv", "set", "quelvarin.key.x", "v"], "ERR:只允许保存 Quelvarin 应用键\n"],
    [["kv", "set", "quelvarin.key__x", "v"], "ERR:只允许保存 Quelvarin 应用键\n"],
    [["kv", "get", "other.key"], "ERR:只允许保存 Quelvarin 应用键\n"],
    [["kv", "get", "quelvarin.a b"], "ERR:存储键包含非法字符\n"],
    [["kv", "get", "quelvarin." + "a".repeat(151)], "ERR:存储键无效\n"],
  ];
  for (const [args, want] of cases) assert.equal(run(args, env), want, args.join(" "));
  const big = "a".repeat(8 * 1024 * 1024 + 1);
  assert.equal(run(["kv", "set", "quelvarin.big", "--stdin"], env, big), "ERR:存储内容超过 8 MiB 安全上限\n");
  assert.equal(run(["kv", "set", "quelvarin.big", "--stdin"], env, big.slice(1)), "null\n");
  assert.equal(fs.statSync(path.join(storeDir(env), "quelvarin__big.json")).size, 8 * 1024 * 1024);
  assert.deepEqual(fs.readdirSync(storeDir(env)).sort(), [".transaction.lock", "quelvarin__big.json"]);
});

test("compare-exchange swaps once and writes the marker first", () => {
  const env = isolatedEnv();
  assert.equal(run(["kv", "cas", "quelvarin.x", "null", "v"], env), '{"swapped":true,"currentValue":"v"}\n');
  assert.equal(run(["kv", "cas", "quelvarin.x", "null", "v"], env), '{"swapped":false,"currentValue":"v"}\n');
  assert.equal(run(["kv", "get", "quelvarin.kv-migrated.x"], env), '"done"\n');
  assert.equal(run(["kv", "cas", "quelvarin.x", "v", "null"], env), '{"swapped":true,"currentValue":null}\n');
  assert.equal(run(["kv", "get", "quelvarin.kv-migrated.x"], env), '"removed"\n');
  assert.equal(run(["kv", "cas", "quelvarin." + "k".repeat(139), "null", "v"], env), "ERR:存储键无效\n");
});

test("a store held by another process fails after the wait, and works once released", async () => {
  const env = isolatedEnv();
  assert.equal(run(["kv", "set", "quelvarin.x", "v"], env), "null\n");
  const lockFile = path.join(storeDir(env), ".transaction.lock");
  // flock(1) prints once it holds the lock, then waits for its standard input to close.
  const holder = spawn("flock", ["-x", lockFile, "sh", "-c", "echo held; exec cat >/dev/null"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  await new Promise((resolve) => holder.stdout.once("data", resolve));
  const started = process.hrtime.bigint();
  const busy = await probeAsync(["kv", "get", "quelvarin.x"], env);
  const waitedMs = Number(process.hrtime.bigint() - started) / 1e6;
  assert.equal(busy.stdout, "ERR:应用存储正在被其他进程更新，请重试\n");
  assert.equal(busy.status, 1);
  assert.ok(waitedMs >= 1900, `gave up after ${waitedMs} ms`);
  holder.stdin.end();
  await new Promise((resolve) => holder.on("exit", resolve));
  assert.equal(run(["kv", "get", "quelvarin.x"], env), '"v"\n');
});

function probeAsync(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(QV_PROBE, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("exit", (status) => resolve({ status, stdout, stderr }));
  });
}

test("many processes with several threads each lose no compare-exchange increment", async () => {
  const env = isolatedEnv();
  const processes = 4;
  const threads = 4;
  const each = 15;
  const runs = await Promise.all(
    Array.from({ length: processes }, () =>
      probeAsync(["kv", "increment", "quelvarin.counter", String(each), "--threads", String(threads)], env),
    ),
  );
  for (const r of runs) {
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.equal(JSON.parse(r.stdout).increments, threads * each);
  }
  assert.equal(run(["kv", "get", "quelvarin.counter"], env), JSON.stringify(String(processes * threads * each)) + "\n");
});

// Kills the writer with SIGKILL at its N-th call of the given system calls (strace's
// fault injection), then checks the value file holds the old or the new value, whole.
test("a writer killed at any step of a write leaves the old or the new value", () => {
  const env = isolatedEnv();
  const oldValue = "A".repeat(1 << 20);
  const newValue = "B".repeat(1 << 20);
  const file = path.join(storeDir(env), "quelvarin__crash.json");
  const steps = [
    ["write", 1],
    ["fsync", 1],
    ["fsync", 2],
    ["rename,renameat,renameat2", 1],
    ["flock", 1],
  ];
  const seen = new Set();
  for (const [calls, when] of steps) {
    assert.equal(run(["kv", "set", "quelvarin.crash", "--stdin"], env, oldValue), "null\n");
    const killed = spawnSync(
      "strace",
      ["-f", "-qq", "-o", "/dev/null", "-e", `trace=${calls}`, "-e", `inject=${calls}:signal=KILL:when=${when}`,
        QV_PROBE, "kv", "set", "quelvarin.crash", "--stdin"],
      { env, input: newValue, encoding: "utf8" },
    );
    assert.equal(killed.error, undefined);
    const content = fs.readFileSync(file, "utf8");
    assert.ok(content === oldValue || content === newValue, `torn value after ${calls}#${when}`);
    seen.add(content === oldValue ? "old" : "new");
    const read = spawnSync(QV_PROBE, ["kv", "get", "quelvarin.crash"], { env, encoding: "utf8", maxBuffer: 8 << 20 });
    assert.equal(read.stdout, JSON.stringify(content) + "\n");
  }
  // Some kills fell before the rename and some after it.
  assert.deepEqual([...seen].sort(), ["new", "old"]);
  // A killed writer may leave a temporary file; it is never listed as a key.
  const list = spawnSync(QV_PROBE, ["kv", "list"], { env, encoding: "utf8", maxBuffer: 8 << 20 });
  assert.deepEqual(JSON.parse(list.stdout).map((e) => e.key), ["quelvarin.crash"]);
});

test("a compare-exchange killed between marker and value leaves a whole value", () => {
  const env = isolatedEnv();
  for (const when of [1, 2, 3, 4]) {
    assert.equal(run(["kv", "set", "quelvarin.n", "1"], env), "null\n");
    assert.equal(run(["kv", "remove", "quelvarin.kv-migrated.n"], env), "null\n");
    spawnSync(
      "strace",
      ["-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e", `inject=fsync:signal=KILL:when=${when}`,
        QV_PROBE, "kv", "cas", "quelvarin.n", "1", "2"],
      { env, encoding: "utf8" },
    );
    const value = JSON.parse(run(["kv", "get", "quelvarin.n"], env));
    assert.ok(value === "1" || value === "2", `value ${value} after fsync#${when}`);
    const marker = JSON.parse(run(["kv", "get", "quelvarin.kv-migrated.n"], env));
    // The marker is written before the value: a new value never comes without it.
    if (value === "2") assert.equal(marker, "done");
  }
});
