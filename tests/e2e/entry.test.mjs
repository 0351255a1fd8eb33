import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { test } from "node:test";
import { isolatedEnv, probe, quelvarin, QV_BIN } from "./helpers.mjs";

test("help words print the fixed help text and exit 0", () => {
  const first = quelvarin(["--help"]);
  assert.equal(first.status, 0);
  assert.equal(Buffer.byteLength(first.stdout), 2453);
  assert.equal(first.stdout.split("\n").length - 1, 51);
  for (const args of [["help"], ["-h"], ["help", "extra", "words"]]) {
    const res = quelvarin(args);
    assert.equal(res.status, 0);
    assert.equal(res.stdout, first.stdout);
  }
});

test("a reader that stops early is no error", () => {
  const res = spawnSync("/bin/sh", ["-c", `"${QV_BIN}" --help | head -c 10`], { encoding: "utf8" });
  assert.equal(res.status, 0);
  assert.equal(res.stderr, "");
});

test("words outside the table start the desktop path", () => {
  for (const args of [[], ["RUN"], ["--prompt=x"], ["unknown"]]) {
    const res = quelvarin(args);
    assert.equal(res.status, 6, `args ${JSON.stringify(args)}`);
    assert.match(res.stderr, /桌面应用/);
  }
});

test("data directory follows XDG_DATA_HOME, then HOME", () => {
  const env = isolatedEnv();
  assert.equal(probe(["data-dir"], { env }).stdout, JSON.stringify(`${env.XDG_DATA_HOME}/com.quelvarin.dev`) + "\n");
  const none = probe(["data-dir"], { env: isolatedEnv({ HOME: undefined, XDG_DATA_HOME: undefined }) });
  assert.equal(none.status, 1);
  assert.equal(none.stdout, "ERR:无法解析应用本地数据目录\n");
  const rel = probe(["data-dir"], { env: isolatedEnv({ XDG_DATA_HOME: "rel" }) });
  assert.equal(rel.stdout, "ERR:应用本地数据目录必须是绝对路径\n");
});
