import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { failoverTuning } from "./failoverPolicy";
import {
  MODEL_ROUTING_KEY,
  PROVIDER_CONFIG_KEY,
  applyUsageCost,
  buildModelEndpoint,
  calculateCost,
  getConfiguredHeaders,
  getConfiguredModels,
  getEffectiveEndpoint,
  getEffectiveProtocol,
  getModelRoutingConfig,
  getProviderModelQueue,
  getProviderOverride,
  isProviderConnectionComplete,
  isSafeModelBaseUrl,
  listCustomRelayIds,
  markProviderBalanceExhausted,
  saveProviderOverride,
} from "./providerConfig";
import { PROVIDERS, QWEN_CODING_PLAN_BASE_URL, providerById } from "./providers";
import { installMemoryStorage, type MemoryStorage } from "./testSupport";

let storage: MemoryStorage;
beforeEach(() => {
  storage = installMemoryStorage();
});

function configure(providers: Record<string, object>): void {
  storage.setItem(PROVIDER_CONFIG_KEY, JSON.stringify({ providers, updatedAt: "2026-01-01T00:00:00.000Z" }));
}

function stored(): { providers: Record<string, Record<string, unknown>>; updatedAt: string } {
  return JSON.parse(storage.getItem(PROVIDER_CONFIG_KEY)!);
}

describe("catalogue", () => {
  test("nineteen entries in order, all off, every endpoint safe", () => {
    assert.deepEqual(
      PROVIDERS.map((p) => p.id),
      ["anthropic", "openai", "gemini", "deepseek", "kimi", "qwen", "zhipu", "doubao", "minimax", "baidu", "hunyuan", "spark", "yi", "baichuan", "openrouter", "siliconflow", "modelscope", "huggingface", "oneapi"],
    );
    for (const p of PROVIDERS) {
      assert.equal(p.on, false);
      if (p.id === "oneapi") assert.deepEqual([p.base, p.endpoint, p.consoleUrl], ["", "", ""]);
      else {
        assert.ok(isSafeModelBaseUrl(p.endpoint) && isSafeModelBaseUrl(p.base), p.id);
        if (p.id !== "minimax") assert.equal(p.endpoint, buildModelEndpoint(p.base, p.protocol), p.id);
      }
    }
    assert.equal(new URL(providerById("minimax").endpoint).pathname, "/v1/text/chatcompletion_v2");
    assert.equal(new URL(providerById("deepseek").base).pathname, "/");
  });

  test("ids resolve to entries, gateways to copies of the generic entry", () => {
    assert.equal(providerById("kimi").name, "月之暗面 Kimi");
    const gateway = providerById("oneapi-17-abcde");
    assert.equal(gateway.id, "oneapi-17-abcde");
    assert.equal(gateway.name, "OneAPI / NewAPI");
    assert.equal(providerById("nope").id, "anthropic");
    gateway.models.push("x");
    assert.deepEqual(providerById("oneapi").models, ["自定义模型名称"]);
  });
});

describe("request URL", () => {
  const cases: [string, object, string, string][] = [
    ["catalogue endpoint", {}, "", "https://api.anthropic.com/v1/messages"],
    ["openai base with the full path builds the same URL", { openai: { baseUrl: " https://gw.example/v1/chat/completions/ " } }, "", "https://gw.example/v1/chat/completions"],
    ["anthropic base ending in /v1", { anthropic: { baseUrl: "https://gw.example/v1" } }, "", "https://gw.example/v1/messages"],
    ["anthropic base without /v1", { anthropic: { baseUrl: "https://gw.example/claude" } }, "", "https://gw.example/claude/v1/messages"],
    ["anthropic base with /v1/messages", { anthropic: { baseUrl: "https://gw.example/v1/messages" } }, "", "https://gw.example/v1/messages"],
    ["responses base ending in /chat/completions builds nothing", { openai: { baseUrl: "https://gw.example/v1/chat/completions", protocol: "responses" } }, "", ""],
    ["protocol override builds from the catalogue base", { openai: { protocol: "responses" } }, "", "https://api.openai.com/v1/responses"],
    ["minimax with a base URL ends in /chat/completions", { minimax: { baseUrl: "https://api.minimax.chat/v1" } }, "", "https://api.minimax.chat/v1/chat/completions"],
    ["plain http on a private address is refused", { openai: { baseUrl: "http://192.168.0.5:3000/v1" } }, "", ""],
    ["plain http on 127.0.0.1 with a port", { openai: { baseUrl: "http://127.0.0.1:3000/v1" } }, "", "http://127.0.0.1:3000/v1/chat/completions"],
    ["plain http on [::1]", { openai: { baseUrl: "http://[::1]:3000/v1" } }, "", "http://[::1]:3000/v1/chat/completions"],
    ["https with a query is refused", { openai: { baseUrl: "https://gw.example/v1?x=1" } }, "", ""],
    ["a models path is refused", { openai: { baseUrl: "https://gw.example/v1/models" } }, "", ""],
    ["an anthropic-compatible path is refused for openai", { openai: { baseUrl: "https://gw.example/apps/anthropic" } }, "", ""],
    ["compatible-mode base is refused for anthropic", { qwen: { baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1", protocol: "anthropic" } }, "", ""],
    ["a gateway without a base URL", {}, "", ""],
    ["qwen coding-plan key", {}, "  SK-SP-abc ", QWEN_CODING_PLAN_BASE_URL + "/chat/completions"],
    ["qwen coding-plan key ignores the generic base", { qwen: { baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1/" } }, "sk-sp-1", QWEN_CODING_PLAN_BASE_URL + "/chat/completions"],
    ["qwen coding-plan key with another protocol", { qwen: { protocol: "anthropic" } }, "sk-sp-1", ""],
    ["qwen workspace key needs its own base", {}, "sk-ws-1", ""],
    ["qwen workspace key with its own base", { qwen: { baseUrl: "https://ws-1.dashscope.example/compatible-mode/v1" } }, "sk-ws-1", "https://ws-1.dashscope.example/compatible-mode/v1/chat/completions"],
    ["qwen ordinary key", {}, "sk-1", "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions"],
  ];
  const ids: Record<string, string> = { "catalogue endpoint": "anthropic", "a gateway without a base URL": "oneapi-1" };
  for (const [name, providers, key, expected] of cases) {
    test(name, () => {
      configure(providers as Record<string, object>);
      const id = ids[name] ?? Object.keys(providers)[0] ?? "qwen";
      assert.equal(getEffectiveEndpoint(id, key), expected);
    });
  }

  test("safe base URLs", () => {
    const cases: [string, boolean][] = [
      ["https://api.example.com/v1", true],
      ["http://localhost:8080", true],
      ["http://LOCALHOST:8080", true],
      ["http://127.0.0.1", true],
      ["http://[::1]:1/v1", true],
      ["http://127.0.0.2", false],
      ["http://0.0.0.0:80", false],
      ["https://a:b@x.example", false],
      ["https://x.example/v1?", false],
      ["https://x.example/#", false],
      ["ws://x.example", false],
      ["", false],
    ];
    for (const [url, safe] of cases) assert.equal(isSafeModelBaseUrl(url), safe, url);
  });
});

describe("overrides and models", () => {
  test("a damaged record reads as defaults, a bad member is dropped", () => {
    storage.setItem(PROVIDER_CONFIG_KEY, "{not json");
    assert.deepEqual(getProviderOverride("openai"), {});
    configure({ openai: { baseUrl: 5, protocol: "grpc", models: ["a", 1], enabled: "yes", balance: 3, headers: { A: "1", B: 2 } } });
    assert.deepEqual(getProviderOverride("openai"), { models: ["a"], balance: 3, headers: { A: "1" } });
    assert.equal(getEffectiveProtocol("openai"), "openai");
  });

  test("a key group takes its connection from the parent", () => {
    configure({
      "oneapi-parent": { baseUrl: "https://relay.example/v1", protocol: "responses", models: ["m1"] },
      "oneapi-group": { parentProviderId: "oneapi-parent", baseUrl: "https://other.example", protocol: "anthropic" },
    });
    const group = getProviderOverride("oneapi-group");
    assert.equal(group.baseUrl, "https://relay.example/v1");
    assert.equal(group.protocol, "responses");
    assert.equal(getEffectiveEndpoint("oneapi-group"), "https://relay.example/v1/responses");
    assert.deepEqual(getConfiguredModels(providerById("oneapi-group")), []);
    assert.equal(isProviderConnectionComplete("oneapi-group", true), false);
    assert.deepEqual(listCustomRelayIds(), ["oneapi", "oneapi-parent", "oneapi-group"]);
  });

  test("saving a model list trims, removes repeats and fixes the flagship", () => {
    configure({ kimi: { baseUrl: "https://keep.example", enabled: true } });
    saveProviderOverride("kimi", { models: ["k2", " k2 ", "k1"], flagshipModel: "other", enabled: null });
    const record = stored();
    assert.deepEqual(record.providers.kimi, { baseUrl: "https://keep.example", models: ["k2", "k1"], flagshipModel: "k2" });
    assert.notEqual(record.updatedAt, "2026-01-01T00:00:00.000Z");
    saveProviderOverride("kimi", { models: undefined, flagshipModel: " k9 " });
    assert.deepEqual(stored().providers.kimi!.models, ["k9"]);
  });

  test("model lists", () => {
    assert.deepEqual(getConfiguredModels(providerById("openai")), ["GPT-5 Codex", "GPT-5", "GPT-4.1", "o4-mini"]);
    assert.deepEqual(getConfiguredModels(providerById("oneapi-x")), []);
    configure({ openai: { flagshipModel: "legacy" }, kimi: { models: ["自定义模型名称", " a "] } });
    assert.deepEqual(getConfiguredModels(providerById("openai")), ["legacy"]);
    assert.deepEqual(getConfiguredModels(providerById("kimi")), ["a"]);
  });

  test("the model queue follows the routing order", () => {
    storage.setItem(MODEL_ROUTING_KEY, JSON.stringify({ modelOrder: { qwen: ["glm-5", "not-listed", "glm-5"] } }));
    const queue = getProviderModelQueue("qwen");
    assert.equal(queue[0], "glm-5");
    assert.equal(queue.length, 10);
    assert.equal(queue.includes("not-listed"), false);
  });

  test("connection completeness", () => {
    assert.equal(isProviderConnectionComplete("openai", false), false);
    assert.equal(isProviderConnectionComplete("openai", true), true);
    assert.equal(isProviderConnectionComplete("openrouter", true), false);
    configure({ openrouter: { baseUrl: "https://openrouter.ai/api/v1" } });
    assert.equal(isProviderConnectionComplete("openrouter", true), true);
  });

  test("extra headers skip blank names and values", () => {
    configure({ openai: { headers: { "X-A": "1", "X-B": "  ", " ": "v" } } });
    assert.deepEqual(getConfiguredHeaders("openai"), { "X-A": "1" });
  });

  test("costs and balances", () => {
    configure({ openai: { pricing: { m: { inputPerMillion: 2, outputPerMillion: 8 } }, balance: 1, budget: 0.5 } });
    assert.equal(calculateCost("openai", "m", 1_000_000, 500_000), 6);
    assert.equal(calculateCost("openai", "other", 1, 1), 0);
    assert.deepEqual(applyUsageCost("openai", "m", 100_000, 0), { cost: 0.2, balance: 0.8, lowBalance: false });
    assert.deepEqual(applyUsageCost("openai", "m", 200_000, 0), { cost: 0.4, balance: 0.4, lowBalance: true });
    assert.deepEqual(applyUsageCost("kimi", "m", 1, 1), { cost: 0, lowBalance: false });
    markProviderBalanceExhausted("openai");
    assert.equal(getProviderOverride("openai").balance, 0);
  });
});

describe("routing settings and tuning", () => {
  test("defaults and cleaning", () => {
    storage.setItem(MODEL_ROUTING_KEY, JSON.stringify({
      failoverEnabled: "true", providerOrder: [" a ", "", "a", "b", 3], modelOrder: { x: "bad", y: ["m", " m"] },
      strategy: "architect-executor", architect: { providerId: " p ", model: "m " }, executor: { providerId: "p", model: " " },
      readOnlyEconomyEnabled: true, advanced: [], updatedAt: "t",
    }));
    assert.deepEqual(getModelRoutingConfig(), {
      failoverEnabled: false, providerOrder: ["a", "b"], modelOrder: { x: [], y: ["m"] }, strategy: "architect-executor",
      readOnlyEconomyEnabled: true, readOnlyEconomyUpgradeEnabled: false, updatedAt: "t", architect: { providerId: "p", model: "m" },
    });
  });

  test("failover tuning is clamped and defaulted", () => {
    const tune = (advanced: object) => failoverTuning({ ...getModelRoutingConfig(), advanced: advanced as Record<string, unknown> });
    assert.equal(tune({}).connectTimeoutMs, 12_000);
    assert.deepEqual([tune({ maxCooldownMs: 60000, initialCooldownMs: 120000 }).maxCooldownMs, tune({ maxCooldownMs: 60000, initialCooldownMs: 120000 }).initialCooldownMs], [120_000, 120_000]);
    assert.equal(tune({ requestLimit: 7.9 }).requestLimit, 7);
    assert.equal(tune({ requestLimit: "9" }).requestLimit, 8);
    assert.equal(tune({ targetLimit: 99 }).targetLimit, 20);
    assert.equal(tune({ connectTimeoutMs: 500 }).connectTimeoutMs, 3_000);
  });
});
