// The account sign-in against a loopback account service (node's http module) and a real
// Secret Service: the exchange request the service receives, the stored token, the
// profile, the failure texts, the status check and sign-out.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { isolatedEnv, QV_PROBE } from "./helpers.mjs";
import { startSecretService } from "./secret_service.mjs";

const TOKEN = "tok-0123456789abcdef-XYZ";
let service;
let server;
let origin;
let reply = { status: 200, body: "{}" };
const requests = [];

before(async () => {
  service = await startSecretService();
  server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(reply.status, { "content-type": "application/json" });
      res.end(typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  await new Promise((resolve) => server.close(resolve));
  await service?.stop();
});

const env = () => isolatedEnv({ ...service.env, QUELVARIN_ACCOUNT_SERVICE_ORIGIN: origin });

function probeAsync(args, e = env()) {
  return new Promise((resolve, reject) => {
    const child = spawn(QV_PROBE, args, { env: e, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.on("error", reject);
    child.on("exit", (status) => resolve({ status, stdout }));
  });
}

function storedToken() {
  const res = spawnSync(
    "secret-tool",
    ["lookup", "service", "com.quelvarin.dev.account", "account", "pellucidor-access-token"],
    { env: { ...process.env, ...service.env }, encoding: "utf8" },
  );
  return res.status === 0 ? res.stdout : null;
}

async function complete(link, extra = []) {
  const res = await probeAsync(["account", "complete", link, ...extra]);
  assert.equal(res.status, 0, res.stdout);
  return JSON.parse(res.stdout);
}

test("a sign-in exchanges the ticket, keeps the token in the Secret Service and reports the profile", async () => {
  requests.length = 0;
  reply = {
    status: 200,
    body: { code: "success", data: { accessToken: TOKEN, user: { email: "a@b.c", name: " ", nickname: "Ann", avatar: "/a.png" } } },
  };
  const e = env();
  const res = await probeAsync(["account", "complete", "quelvarin://auth?ticket=T.1_-&product=quelvarin"], e);
  assert.equal(
    res.stdout,
    JSON.stringify({
      ok: true,
      message: "Pellucidor 登录成功",
      profile: { loggedIn: true, email: "a@b.c", name: "Ann", avatarUrl: `${origin}/a.png` },
    }) + "\n",
  );
  assert.equal(requests.length, 1);
  assert.equal(requests[0].method, "POST");
  assert.equal(requests[0].url, "/sso/exchange");
  assert.equal(requests[0].headers["content-type"], "application/json");
  assert.deepEqual(JSON.parse(requests[0].body), { ticket: "T.1_-", product: "quelvarin" });
  assert.equal(storedToken(), TOKEN);
  // The token is in no file of the program's.
  const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((x) =>
    x.isDirectory() ? walk(path.join(d, x.name)) : [path.join(d, x.name)]);
  for (const f of walk(e.HOME)) assert.ok(!fs.readFileSync(f).includes(TOKEN), f);

  // The status asks the service who the token belongs to.
  requests.length = 0;
  reply = { status: 200, body: { data: { email: "a@b.c", avatar_url: "https://cdn.example/a.png" }, user: { name: "Ann" } } };
  const status = await probeAsync(["account", "status"]);
  assert.equal(status.stdout, '{"loggedIn":true,"email":"a@b.c","name":"Ann","avatarUrl":"https://cdn.example/a.png"}\n');
  assert.equal(requests[0].method, "GET");
  assert.equal(requests[0].url, "/auth/me");
  assert.equal(requests[0].headers.authorization, `Bearer ${TOKEN}`);
});

test("failed exchanges report the service's reason and keep the earlier token", async () => {
  assert.equal(storedToken(), TOKEN);
  const link = "quelvarin://auth/?ticket=abc";
  const cases = [
    [{ status: 400, body: { msg: "票据已失效" } }, "票据已失效"],
    [{ status: 500, body: {} }, "主站登录请求失败"],
    [{ status: 200, body: { code: 1 } }, "主站拒绝了登录票据"],
    [{ status: 200, body: { code: 2, message: "账户已停用" } }, "账户已停用"],
    [{ status: 200, body: "<html>" }, "主站返回了无法识别的登录响应"],
    [{ status: 200, body: {} }, "主站已接受票据，但未返回 access_token"],
    [{ status: 200, body: { access_token: "x".repeat(15) } }, "主站返回的 access_token 格式无效"],
    [{ status: 200, body: { access_token: "bad\r\ntoken-0123456789" } }, "主站返回的 access_token 格式无效"],
    [{ status: 302, body: "" }, "主站返回了无法识别的登录响应"],
  ];
  for (const [r, message] of cases) {
    reply = r;
    assert.deepEqual(await complete(link), { ok: false, message, profile: null }, JSON.stringify(r));
  }
  assert.equal(storedToken(), TOKEN);
});

test("a callback nobody asked for is refused before the service is asked", async () => {
  requests.length = 0;
  reply = { status: 200, body: { access_token: "y".repeat(20) } };
  const payload = await complete("quelvarin://auth?ticket=planted", ["--without-sign-in"]);
  assert.deepEqual(payload, { ok: false, message: "没有待完成的 Pellucidor 登录，已拒绝登录回调", profile: null });
  assert.equal(requests.length, 0);
  assert.equal(storedToken(), TOKEN);
});

test("an unreachable service keeps the sign-in; an expired one signs out", async () => {
  const closed = isolatedEnv({ ...service.env, QUELVARIN_ACCOUNT_SERVICE_ORIGIN: "http://127.0.0.1:9" });
  const unreachable = await probeAsync(["account", "status"], closed);
  assert.match(unreachable.stdout, /^ERR:检查登录状态失败：.+\n$/);
  const link = await probeAsync(["account", "complete", "quelvarin://auth?ticket=abc"], closed);
  assert.match(JSON.parse(link.stdout).message, /^连接 Pellucidor 主站失败：.+/);
  assert.equal(storedToken(), TOKEN);

  reply = { status: 401, body: { message: "expired" } };
  const expired = await probeAsync(["account", "status"]);
  assert.equal(expired.stdout, '{"loggedIn":false,"email":null,"name":null,"avatarUrl":null}\n');
  assert.equal(storedToken(), null);

  requests.length = 0;
  const signedOut = await probeAsync(["account", "status"]);
  assert.equal(signedOut.stdout, '{"loggedIn":false,"email":null,"name":null,"avatarUrl":null}\n');
  assert.equal(requests.length, 0);
  assert.equal((await probeAsync(["account", "logout"])).stdout, "null\n");
  assert.equal((await probeAsync(["account", "logout"])).stdout, "null\n");
});
