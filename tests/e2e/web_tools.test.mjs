// The engine bundle's web tools against the program's own native commands: the page
// reader's address rules, then the native fetch's guard behind them, and the search
// tool's answer when search is off.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import vm from "node:vm";
import { QV_PROBE, isolatedEnv, probe } from "./helpers.mjs";

const bundle = path.resolve(path.dirname(QV_PROBE), "../agent/quelvarin-core.js");

function loadEngine() {
  const env = isolatedEnv();
  const sent = [];
  const invoke = async (command, args) => {
    sent.push([command, args]);
    const res = probe(["transport", "call", command], { env, input: JSON.stringify(args) });
    const line = res.stdout.trim();
    if (line.startsWith("ERR:")) throw new Error(line.slice(4));
    return JSON.parse(line).value;
  };
  const sandbox = { invoke, crypto: globalThis.crypto, URL, TextDecoder, AbortController, setTimeout, clearTimeout };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(bundle, "utf8"), sandbox);
  return { core: sandbox.QuelvarinCore, sent };
}

test("web_fetch: the script rules first, the native guard behind them", async () => {
  const { core, sent } = loadEngine();
  const cases = [
    ["http://example.com/", "网页上下文只允许 HTTPS 地址", 0],
    ["https://192.168.0.1/", "网页上下文不能访问本机或私有网络地址", 0],
    // Passes the textual rules; the native side knows it is no public address.
    ["https://[::127.0.0.1]/", "网页不能访问本机、私有或特殊用途网络地址", 1],
  ];
  for (const [url, error, nativeCalls] of cases) {
    sent.length = 0;
    const result = await core.executeTool({ name: "web_fetch", arguments: { url } }, {});
    assert.deepEqual(JSON.parse(JSON.stringify(result)), { success: false, error }, url);
    assert.equal(sent.length, nativeCalls, url);
    if (nativeCalls) {
      assert.equal(sent[0][0], "web_fetch");
      assert.equal(sent[0][1].url, "https://[::7f00:1]/");
    }
  }
});

test("web_search with search switched off in the settings", async () => {
  const { core } = loadEngine();
  const result = await core.executeTool({ name: "web_search", arguments: { query: "quelvarin" } }, {});
  assert.deepEqual(JSON.parse(JSON.stringify(result)), { success: false, error: "联网搜索不可用：联网搜索已在设置中关闭" });
});
