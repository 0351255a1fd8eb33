// Provider keys in a real Secret Service (gnome-keyring on a private bus), checked from
// outside with secret-tool; the headless key order; legacy key files moved out of the
// store; and the fast failure when no Secret Service is there.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { isolatedEnv, probe } from "./helpers.mjs";
import { startSecretService } from "./secret_service.mjs";

let service;
before(async () => {
  service = await startSecretService();
});
after(async () => {
  await service?.stop();
});

function envWithService(extra = {}) {
  return isolatedEnv({ ...service.env, QUELVARIN_API_KEY_OPENAI: undefined, ...extra });
}

function secretTool(account, service_ = "com.quelvarin.dev") {
  const res = spawnSync("secret-tool", ["lookup", "service", service_, "account", account], {
    env: { ...process.env, ...service.env },
    encoding: "utf8",
  });
  return res.status === 0 ? res.stdout : null;
}

function filesContaining(dir, needle) {
  const hits = [];
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, entry.name);
      if (entry.isDirectory()) walk(p);
      else if (entry.isFile() && fs.readFileSync(p).includes(needle)) hits.push(p);
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return hits;
}

test("a provider key lives in the Secret Service and nowhere in the data folder", () => {
  const env = envWithService();
  assert.equal(probe(["kv", "set", "quelvarin.prefs.v1", "{}"], { env }).stdout, "null\n");
  assert.equal(probe(["cred", "set-api-key", "openai", "sk-abc"], { env }).stdout, "null\n");
  assert.equal(secretTool("openai"), "sk-abc");
  assert.deepEqual(filesContaining(env.HOME, "sk-abc"), []);
  assert.equal(probe(["cred", "get-api-key", "openai"], { env }).stdout, '"sk-abc"\n');
  assert.equal(
    probe(["cred", "list", "openai", "none", "openai"], { env }).stdout,
    '[{"id":"openai","has_key":true},{"id":"none","has_key":false},{"id":"openai","has_key":true}]\n',
  );
  assert.equal(probe(["cred", "set-api-key", "blank", "   "], { env }).stdout, "null\n");
  assert.equal(probe(["cred", "list", "blank"], { env }).stdout, '[{"id":"blank","has_key":false}]\n');
  assert.equal(probe(["cred", "set-api-key", "openai", ""], { env }).stdout, "ERR:API Key 不能为空\n");
  assert.equal(probe(["cred", "set-api-key", "a.b", "k"], { env }).stdout, "ERR:供应商标识无效\n");
  assert.equal(probe(["cred", "delete-api-key", "blank"], { env }).stdout, "null\n");
  assert.equal(probe(["cred", "delete-api-key", "blank"], { env }).stdout, "null\n");
  assert.equal(secretTool("blank"), null);
});

test("a headless run takes the environment, then the Secret Service, then the command line", () => {
  const env = envWithService();
  assert.equal(probe(["cred", "set-api-key", "openai", "sk-stored"], { env }).stdout, "null\n");
  const cases = [
    [{ QUELVARIN_API_KEY_OPENAI: "sk-env" }, ["--override", "openai=sk-cli"], '"sk-env"\n'],
    [{ QUELVARIN_API_KEY_OPENAI: " sk-env " }, [], '" sk-env "\n'],
    [{ QUELVARIN_API_KEY_OPENAI: "   " }, ["--override", "openai=sk-cli"], '"sk-stored"\n'],
    [{}, ["--override", "openai=sk-cli"], '"sk-stored"\n'],
  ];
  for (const [extra, args, want] of cases) {
    const res = probe(["cred", "resolve", "openai", ...args], { env: envWithService(extra) });
    assert.equal(res.stdout, want, JSON.stringify([extra, args]));
  }
  assert.equal(probe(["cred", "delete-api-key", "openai"], { env }).stdout, "null\n");
  assert.equal(probe(["cred", "resolve", "openai", "--override", "openai=sk-cli"], { env }).stdout, '"sk-cli"\n');
  assert.equal(probe(["cred", "resolve", "openai", "--override", "deepseek=sk-cli"], { env }).stdout, "null\n");
  assert.equal(probe(["cred", "resolve", "a.b"], { env }).stdout, "ERR:供应商标识无效\n");
});

test("legacy key files move into the Secret Service and leave the store", () => {
  const env = envWithService();
  assert.equal(probe(["kv", "migrate"], { env }).stdout, "0\n");
  const dir = path.join(env.XDG_DATA_HOME, "com.quelvarin.dev", "persistent-kv");
  fs.writeFileSync(path.join(dir, "quelvarin__key__deepseek.json"), "sk-legacy");
  assert.equal(probe(["kv", "migrate"], { env }).stdout, "1\n");
  assert.equal(secretTool("deepseek"), "sk-legacy");
  assert.equal(fs.existsSync(path.join(dir, "quelvarin__key__deepseek.json")), false);
  assert.equal(probe(["kv", "migrate"], { env }).stdout, "0\n");

  // A different key already in the Secret Service is never overwritten.
  fs.writeFileSync(path.join(dir, "quelvarin__key__deepseek.json"), "sk-older");
  assert.equal(probe(["kv", "migrate"], { env }).stdout, "ERR:旧凭据与系统凭据不同，已保留原数据等待处理\n");
  assert.equal(secretTool("deepseek"), "sk-legacy");
  assert.equal(fs.readFileSync(path.join(dir, "quelvarin__key__deepseek.json"), "utf8"), "sk-older");
});

test("without a Secret Service the credential commands fail at once", (t) => {
  const noBus = isolatedEnv({ DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined });
  const res = probe(["cred", "get-api-key", "openai"], { env: noBus });
  assert.equal(res.status, 1);
  assert.match(res.stdout, /^ERR:Keyring 错误: .+\n$/);

  // A bus on which nothing provides or can start org.freedesktop.secrets, and a bus that
  // never delivers its replies (every call would wait for D-Bus time-outs).
  // Under the system's temporary folder: the bus socket's path must stay short.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-bus-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const busWith = (policy) => {
    const config = path.join(dir, `session-${policy.length}.conf`);
    fs.writeFileSync(
      config,
      `<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>
  <policy context="default">${policy}</policy></busconfig>\n`,
    );
    return config;
  };
  const onBus = (config, args) =>
    spawnSync("dbus-run-session", [`--config-file=${config}`, "--", process.env.QV_PROBE, ...args], {
      env: noBus,
      encoding: "utf8",
    }).stdout;
  const bare = busWith('<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>');
  assert.equal(
    onBus(bare, ["cred", "list", "openai"]),
    "ERR:创建凭据条目失败（openai）: 会话总线上没有 Secret Service（org.freedesktop.secrets）\n",
  );
  assert.equal(onBus(bare, ["account", "logout"]), "ERR:系统凭据存储不可用：会话总线上没有 Secret Service（org.freedesktop.secrets）\n");
  const deaf = busWith('<allow send_destination="*"/><allow own="*"/>');
  assert.equal(onBus(deaf, ["cred", "get-api-key", "openai"]), "ERR:Keyring 错误: Secret Service 没有在限定时间内响应\n");
});
