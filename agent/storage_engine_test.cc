// Runs the store bridge, redaction and settings modules of the embedded bundle inside the
// real embedded engine (the same QuickJS release the headless host uses), against a small
// in-script fake of the native store, so engine gaps (missing built-ins, regular
// expression differences, promise ordering) show up here rather than in a headless run.
#include <gtest/gtest.h>

#include <string>

#include "agent/engine_test_support.h"

namespace {

constexpr const char* kFakeHost = R"JS(
var store = {};
var Storage = function () { this.map = {}; };
Storage.prototype.getItem = function (k) { return Object.prototype.hasOwnProperty.call(this.map, k) ? this.map[k] : null; };
Storage.prototype.setItem = function (k, v) { this.map[k] = String(v); };
Storage.prototype.removeItem = function (k) { delete this.map[k]; };
Storage.prototype.clear = function () { this.map = {}; };
var localStorage = new Storage();
async function invoke(command, args) {
  await null;
  var has = function (k) { return Object.prototype.hasOwnProperty.call(store, k); };
  switch (command) {
    case "persistent_kv_list":
      return Object.keys(store).sort().map(function (k) { return { key: k, value: store[k] }; });
    case "persistent_kv_get": return has(args.key) ? store[args.key] : null;
    case "persistent_kv_set": store[args.key] = args.value; return null;
    case "persistent_kv_remove": delete store[args.key]; return null;
    case "persistent_kv_migrate_secrets": return 0;
    case "persistent_kv_compare_exchange": {
      var cur = has(args.key) ? store[args.key] : null;
      if (cur !== args.expected) return { swapped: false, currentValue: cur };
      if (args.value === null) delete store[args.key]; else store[args.key] = args.value;
      return { swapped: true, currentValue: args.value };
    }
    case "get_api_key": return null;
  }
  throw new Error("原生运行时尚未接入该命令");
}
store["quelvarin.agent-settings.v1"] = JSON.stringify({ executionRoundBudget: 500,
  mcpServers: [{ id: "m1", transport: "http", headers: "Authorization: Bearer x" }] });
)JS";

constexpr const char* kScenario = R"JS(
var Q = QuelvarinCore, out = {};
(async function () {
  await Q.hydratePersistentKv();
  out.budget = Q.getAgentSettings().executionRoundBudget;
  localStorage.setItem("quelvarin.prefs.v1", "{\"a\":1}");
  try { Q.persistentSetItem("quelvarin.prefs.v1", "x"); } catch (e) { out.badJson = e.message; }
  for (var i = 0; i < 50; i++) Q.updatePersistentItem("quelvarin.counter.v1", function (v) { return String(Number(v || 0) + 1); });
  await Q.flushPersistentKv();
  out.counter = store["quelvarin.counter.v1"];
  out.prefs = store["quelvarin.prefs.v1"];
  out.marker = store["quelvarin.kv-migrated.prefs.v1"];
  out.settingsKept = store["quelvarin.agent-settings.v1"].indexOf("Bearer x") > 0;
  out.issues = Q.persistenceIssues().length;
  out.redacted = Q.redactCredentialText("curl --api-key sk-1234 --verbose https://user:pass@h/x Authorization: Bearer abcdefghijklmnopqrstuvwxyz");
  out.locale = Q.buildLocaleEnhancement({}).charCount;
  globalThis.__result = JSON.stringify(out);
})().catch(function (e) { globalThis.__result = "ERR " + e.message; });
)JS";

// The breakers, statistics, usage ledger, budgets and failure rules of the provider layer,
// on the same fake store.
constexpr const char* kProviderScenario = R"JS(
var Q = QuelvarinCore, out = {};
(async function () {
  await Q.hydratePersistentKv();
  for (var i = 0; i < 3; i++) Q.failEndpoint("p", { kind: "network", code: 503 });
  out.breaker = Q.getEndpointHealth("p").status;
  Q.recordEndpointStat("p", "m", { ok: false, durationMs: 12, previous: { providerId: "q", model: "n" } });
  var ev = { providerId: "p", model: "m", probe: false, outcome: "success", durationMs: 3, usage: { inputTokens: 10, outputTokens: 5 } };
  Q.recordUsage(ev, "development", "s1", { inputPerMillion: 100000, outputPerMillion: 0 });
  await Q.flushPersistentKv();
  out.rev = JSON.parse(store["quelvarin.endpoint-health.v1"]).p.rev;
  out.cost = JSON.parse(store["quelvarin.usage-ledger.v1"]).entries[0].cost;
  out.switched = Q.listEndpointStats().map(function (b) { return b.providerId + b.switchedTo + b.switchedAway; }).join(",");
  out.kinds = [Q.classifyProviderFailure(new Error("API_404: The model `x` does not exist")).kind,
    Q.classifyProviderFailure(new Error("API_403: insufficient balance")).kind,
    Q.classifyProviderFailure(new Error("API_404: 模型不存在")).kind].join(",");
  out.trace = Q.formatFailoverTrace([{ providerId: "a", model: "x", outcome: "failed", requests: 3, kind: "network", code: 503, durationMs: 4321.6 }]);
  store["quelvarin.usage-budget.v1"] = '{"daily":0}';
  await Q.readPersistentItem("quelvarin.usage-budget.v1");
  try { Q.assertGlobalUsageBudget(); } catch (e) { out.budget = e.message; out.exit = Q.executionFailureExitCode(e); }
  out.day = /^\d{4}-\d{2}-\d{2}$/.test(Q.endpointStatsDay(Date.now()));
  globalThis.__result = JSON.stringify(out);
})().catch(function (e) { globalThis.__result = "ERR " + e.message; });
)JS";

std::string run_in_engine(const char* scenario = kScenario) {
  return qv::testing::run_bundle_in_engine(kFakeHost, scenario);
}

TEST(StorageModulesInEngine, StoreBridgeSettingsAndRedactionBehaveAsUnderNode) {
  EXPECT_EQ(run_in_engine(),
            R"({"budget":200,"badJson":"配置 JSON 无效","counter":"50","prefs":"{\"a\":1}",)"
            R"("marker":"done","settingsKept":true,"issues":0,)"
            R"("redacted":"curl --api-key ******* --verbose https://*********@h/x Authorization: [REDACTED]",)"
            R"("locale":2161})");
}

}  // namespace

namespace {

TEST(ProviderModulesInEngine, BreakersLedgerBudgetsAndFailureRulesBehaveAsUnderNode) {
  EXPECT_EQ(run_in_engine(kProviderScenario),
            R"({"breaker":"open","rev":3,"cost":1,"switched":"p10,q01",)"
            R"("kinds":"model-missing,quota,model-missing",)"
            R"("trace":"a/x 失败 3 次（网络或网关错误 503） [4322 ms]",)"
            R"("budget":"日预算已达上限（已计价 ¥1.0000 / ¥0.0000），已阻断新请求。请在用量设置调整预算。","exit":1,"day":true})");
}

}  // namespace
