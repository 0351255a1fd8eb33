// The script-driven subcommands end to end: the built program parses the words, runs the
// driver in the script host against the real key-value store (and a real Secret Service
// where credentials matter), and prints sorted one-line JSON with the result's exit code.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { isolatedEnv, probe, quelvarin, quelvarinAsync, scratch } from "./helpers.mjs";
import { startSecretService } from "./secret_service.mjs";
import { startFakeProvider } from "../fake-provider/fakeProvider.mjs";

// No session bus: the credential store is unreachable and only environment keys count.
function offlineEnv(extra = {}) {
  return isolatedEnv({ DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, QUELVARIN_API_KEY_OPENAI: undefined, ...extra });
}

function run(args, env, opts = {}) {
  const res = quelvarin(args, { env, ...opts });
  return { ...res, json: res.stdout.trim() ? JSON.parse(res.stdout) : undefined };
}

function seed(env, key, value) {
  assert.equal(probe(["kv", "set", key, typeof value === "string" ? value : JSON.stringify(value)], { env }).stdout, "null\n");
}

describe("config", () => {
  test("get before set, a mistyped value, a set and the get after it", () => {
    const env = offlineEnv();
    const cases = [
      [["config", "get", "model"], '{"error":"此配置尚未保存","exitCode":3,"success":false}', 3],
      [["config", "set", "thinking", "yes"], '{"error":"配置值类型无效","exitCode":2,"success":false}', 2],
      [["config", "set", "providerId", "openai"], '{"exitCode":0,"key":"providerId","success":true,"value":"openai"}', 0],
      [["config", "get", "providerId"], '{"exitCode":0,"key":"providerId","success":true,"value":"openai"}', 0],
      [["config", "set", "ctxMax", "128"], '{"exitCode":0,"key":"ctxMax","success":true,"value":128}', 0],
      [["config", "set", "apiKey", "sk-x"], '{"error":"不支持的普通偏好键或操作；密钥只能使用系统凭据库或环境变量","exitCode":2,"success":false}', 2],
      [["config", "get"], '{"error":"config 参数无效","exitCode":2,"success":false}', 2],
    ];
    for (const [args, stdout, status] of cases) {
      const res = quelvarin(args, { env });
      assert.equal(res.stdout, stdout + "\n", args.join(" "));
      assert.equal(res.status, status, args.join(" "));
    }
    assert.deepEqual(JSON.parse(JSON.parse(probe(["kv", "get", "quelvarin.prefs.v1"], { env }).stdout)), {
      providerId: "openai",
      modelSelectionExplicit: true,
      ctxMax: 128,
    });
  });

  test("a stored text that is not JSON is neither shown nor overwritten", () => {
    const env = offlineEnv();
    seed(env, "quelvarin.prefs.v1", "[1]");
    const res = run(["config", "set", "thinking", "true"], env);
    assert.deepEqual(res.json, { error: "配置格式无效，拒绝覆盖", exitCode: 6, success: false });
    assert.equal(res.status, 6);
  });
});

describe("usage", () => {
  test("argument errors go to standard error with exit 2", () => {
    const env = offlineEnv();
    for (const [args, message] of [
      [["--days", "61"], "统计天数必须为 1–60"],
      [["--days", "+3"], "未知参数或参数值"],
      [["--by"], "参数缺少值"],
    ]) {
      const res = quelvarin(["usage", ...args], { env });
      assert.equal(res.stderr, message + "\n");
      assert.equal(res.stdout, "");
      assert.equal(res.status, 2);
    }
  });

  test("csv on an empty ledger: the header and the summary row, CRLF line ends", () => {
    const res = quelvarin(["usage", "--format", "csv"], { env: offlineEnv() });
    assert.equal(res.status, 0);
    assert.equal(
      res.stdout,
      "recordType,group,requests,failures,cancelled,inputTokens,outputTokens,cost,unpriced,estimated,days,by,expiredRequests,omittedRequests,identityMode\r\n" +
        "summary,,,,,,,,,,7,purpose,0,0,report-local-anonymous\r\n",
    );
  });

  test("a seeded ledger by model: anonymous groups, nothing of the names", () => {
    const env = offlineEnv();
    const d = new Date();
    const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    const bucket = (model, cost, requests) => ({
      day: today, purpose: "development", providerId: "my-private-gw", model, requests, failures: 0, cancelledRequests: 0,
      inputTokens: 100, outputTokens: 20, unpricedRequests: 0, estimatedRequests: 0, cost, sessionIds: ["sess-1"],
    });
    seed(env, "quelvarin.usage-ledger.v1", { entries: [bucket("small", 0.01, 1), bucket("big", 0.5, 2)], expiredRequests: 4, omittedRequests: 0 });
    const res = quelvarin(["usage", "--by", "model"], { env });
    assert.equal(res.status, 0);
    assert.equal(
      res.stdout,
      "近 7 天；报告内匿名编号；非供应商账单\n总成本 ¥0.5100；0 次未定价，实际花费可能更高；0 次估算\n过期请求 4；容量淘汰 0\n" +
        "分组\t请求\t失败\t取消\t输入\t输出\t成本\t未定价\t估算\nmodel-1\t2\t0\t0\t100\t20\t0.5\t0\t0\nmodel-2\t1\t0\t0\t100\t20\t0.01\t0\t0\n",
    );
    const json = JSON.parse(quelvarin(["usage", "--by", "session", "--format", "json"], { env }).stdout);
    assert.deepEqual(json.rows.map((r) => r.group), ["session-1"]);
  });

  test("a damaged ledger is a read failure, never zero use", () => {
    const env = offlineEnv();
    seed(env, "quelvarin.usage-ledger.v1", { entries: "x" });
    const res = quelvarin(["usage"], { env });
    assert.equal(res.stderr, "用量读取失败，请检查本地存储；未将错误伪装成零用量\n");
    assert.equal(res.stdout, "");
    assert.equal(res.status, 6);
  });
});

describe("mcp", () => {
  test("grammar errors, checked before the workspace", () => {
    const env = offlineEnv();
    const cases = [
      [["mcp", "call", "s", "t"], "调用 MCP 必须显式传入 --allow-write"],
      [["mcp", "call", "s", "t", "-w", "/no/such/dir"], "调用 MCP 必须显式传入 --allow-write"],
      [["mcp", "list", "x"], "用法：mcp list 或 mcp call <服务 ID> <工具> --allow-write"],
      [["mcp", "call", "s", "t", "--args", "[]", "--allow-write"], "工具参数必须是 JSON 对象"],
    ];
    for (const [args, error] of cases) {
      const res = run(args, env);
      assert.deepEqual(res.json, { error, exitCode: 2, success: false }, args.join(" "));
      assert.equal(res.status, 2);
    }
  });

  test("list shows the configured servers' summary only", () => {
    const env = offlineEnv();
    assert.equal(quelvarin(["mcp", "list"], { env }).stdout, '{"exitCode":0,"servers":[],"success":true}\n');
    seed(env, "quelvarin.agent-settings.v1", {
      mcpServers: [
        { id: "fs", name: "文件", transport: "stdio", enabled: false, command: "server --token hidden" },
        { id: "web", name: "远程", transport: "http", enabled: true, headers: "Authorization: Bearer hidden" },
      ],
    });
    const res = run(["mcp", "list"], env);
    assert.deepEqual(res.json.servers, [
      { enabled: false, id: "fs", name: "文件", transport: "stdio" },
      { enabled: true, id: "web", name: "远程", transport: "http" },
    ]);
    assert.ok(!res.stdout.includes("hidden"));
    const ws = scratch();
    for (const [id, error] of [
      ["fs", "MCP 服务未配置或未启用"],
      ["web", "远程 MCP 请求头必须先在桌面端保存到系统凭据库"],
    ]) {
      const call = run(["mcp", "call", id, "tool", "--allow-write", "-w", ws], env);
      assert.deepEqual(call.json, { error, exitCode: 3, success: false });
      assert.equal(call.status, 3);
    }
    const missing = run(["mcp", "call", "fs", "tool", "--allow-write", "-w", path.join(ws, "nope")], env);
    assert.equal(missing.status, 2);
  });
});

describe("provider and review without credentials", () => {
  test("argument errors need no store", () => {
    const env = offlineEnv();
    for (const args of [["provider", "test"], ["provider", "list", "x"], ["provider"]]) {
      const res = run(args, env);
      assert.deepEqual(res.json, { error: "provider 参数无效", exitCode: 2, success: false });
      assert.equal(res.status, 2);
    }
    const unknown = run(["provider", "test", "nowhere"], env);
    assert.deepEqual(unknown.json, { error: "供应商操作或 ID 无效", exitCode: 2, success: false });
    assert.deepEqual(run(["review", "--staged", "--staged"], env).json, {
      error: "review 参数无效或重复",
      exitCode: 2,
      success: false,
    });
  });

  test("review without a chosen provider and model gives 3", () => {
    const env = offlineEnv();
    const res = run(["review", "-w", scratch()], env);
    assert.deepEqual(res.json, { error: "审查缺少供应商、模型或凭据配置", exitCode: 3, success: false });
    assert.equal(res.status, 3);
  });
});

describe("with a Secret Service", () => {
  let service;
  before(async () => {
    service = await startSecretService();
  });
  after(async () => {
    await service?.stop();
  });

  test("provider list and test report missing configuration", () => {
    const env = isolatedEnv({ ...service.env, QUELVARIN_API_KEY_OPENAI: undefined });
    assert.deepEqual(run(["provider", "list"], env).json, {
      exitCode: 0,
      note: "仅列出有凭据的供应商；配置完整不代表连接已验证。未发送模型请求。",
      providers: [],
      success: true,
    });
    const res = run(["provider", "test", "deepseek"], env);
    assert.deepEqual(res.json, { error: "供应商凭据、地址或模型配置不完整", exitCode: 3, success: false });
    assert.equal(res.status, 3);
  });

  test("doctor sees the Secret Service and a stored credential", () => {
    const env = isolatedEnv({ ...service.env, QUELVARIN_API_KEY_OPENAI: undefined });
    seed(env, "quelvarin.prefs.v1", { providerId: "openai", model: "gpt-4.1" });
    assert.equal(probe(["cred", "set-api-key", "openai", "sk-doctor"], { env }).stdout, "null\n");
    const res = run(["doctor", "--allow-write", "-w", scratch()], env);
    assert.equal(res.status, 0);
    assert.equal(res.json.success, true);
    assert.equal(res.json.data.readiness.provider.configured, true);
    assert.equal(res.json.data.readiness.execMode.mode, "autoedit");
    assert.deepEqual(res.json.data.platform.credentialStore, { fixes: [], reachable: true, service: "Secret Service" });
    assert.ok(!res.stdout.includes("sk-doctor"));
  });
});

describe("doctor", () => {
  test("without a provider: exit 3, the report under data, the platform with its fixes", () => {
    const res = run(["doctor"], offlineEnv(), { cwd: scratch() });
    assert.equal(res.status, 3);
    assert.equal(res.json.exitCode, 3);
    assert.equal(res.json.success, false);
    const { data } = res.json;
    assert.equal(data.providerId, null);
    assert.equal(data.networkRequests, 0);
    assert.equal(data.readiness.execMode.mode, "plan");
    assert.equal(data.readiness.tools.writeTools, 0);
    assert.equal(data.environment.os, "linux");
    const store = data.platform.credentialStore;
    assert.equal(store.reachable, false);
    assert.equal(store.fixes.length, 1);
    assert.match(store.fixes[0], /Secret Service/);
    const sandbox = data.platform.sandbox;
    assert.equal(typeof sandbox.available, "boolean");
    assert.equal(Number.isInteger(sandbox.landlockAbi), true);
    assert.equal(sandbox.fixes.length === 0, sandbox.available && sandbox.userNamespaces !== false);
  });

  test("an environment key and stored preferences make it ready", () => {
    const env = offlineEnv({ QUELVARIN_API_KEY_OPENAI: "sk-env" });
    seed(env, "quelvarin.prefs.v1", { providerId: "openai", model: "gpt-4.1" });
    const res = run(["doctor", "-w", scratch()], env);
    assert.equal(res.status, 0);
    assert.equal(res.json.success, true);
    assert.equal(res.json.data.readiness.provider.protocol, "openai");
  });

  test("workspace words: one hyphen is a folder, two are refused", () => {
    const env = offlineEnv();
    const odd = run(["doctor", "-w", "-odd"], env, { cwd: scratch() });
    assert.equal(odd.status, 2);
    assert.match(odd.json.error, /-odd/);
    assert.deepEqual(run(["doctor", "-w", "--allow-write"], env).json, {
      error: "工作区参数缺少有效目录",
      exitCode: 2,
      success: false,
    });
  });

  test("help texts are printed alone and unchanged", () => {
    for (const [word, bytes] of [["mcp", 357], ["review", 231], ["provider", 221], ["usage", 200], ["config", 218], ["doctor", 229]]) {
      const res = quelvarin([word, "--help"], { env: offlineEnv() });
      assert.equal(res.status, 0);
      assert.equal(Buffer.byteLength(res.stdout), bytes, word);
    }
  });
});

describe("provider test over HTTP", () => {
  test("the loopback provider as a gateway answers the probe, and usage shows the request", async () => {
    const provider = await startFakeProvider();
    try {
      provider.reply({ fixture: "openai-text.sse" });
      const env = offlineEnv({ QUELVARIN_API_KEY_ONEAPI_LOOP: "k-loop" });
      seed(env, "quelvarin.provider-config.v1", {
        providers: { "oneapi-loop": { baseUrl: provider.url + "/v1", protocol: "openai", models: ["loop-model"] } },
      });
      // The provider answers from this process, so the program runs without blocking it.
      const raw = await quelvarinAsync(["provider", "test", "oneapi-loop"], { env });
      const res = { ...raw, json: raw.stdout.trim() ? JSON.parse(raw.stdout) : undefined };
      assert.equal(res.status, 0, res.stdout + res.stderr);
      assert.equal(res.json.requests, 1);
      assert.equal(res.json.model, "loop-model");
      assert.equal(provider.requests.length, 1);
      const usage = quelvarin(["usage", "--format", "csv"], { env });
      assert.match(usage.stdout.split("\r\n")[2], /^usage,probe,1,0,0,/);
    } finally {
      await provider.close();
    }
  });
});

test("the data folder stays private to the test", () => {
  const env = offlineEnv();
  quelvarin(["config", "set", "thinking", "true"], { env });
  assert.ok(fs.existsSync(path.join(env.XDG_DATA_HOME, "com.quelvarin.dev")));
});

test("without a data folder each entry gives its own failure output", () => {
  const env = offlineEnv({ HOME: undefined, XDG_DATA_HOME: undefined });
  const cwd = scratch();
  const config = run(["config", "get", "model"], env, { cwd });
  assert.deepEqual(config.json, { error: "配置存储读取或更新失败，未输出原始内容", exitCode: 6, success: false });
  assert.equal(config.status, 6);
  const doctor = run(["doctor"], env, { cwd });
  assert.deepEqual(doctor.json, { error: "无法解析应用本地数据目录", exitCode: 6, success: false });
  const usage = quelvarin(["usage"], { env, cwd });
  assert.equal(usage.stderr, "用量读取失败，请检查本地存储；未将错误伪装成零用量\n");
  assert.equal(usage.status, 6);
});
