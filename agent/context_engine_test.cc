// The context window, the fold decision and turn preparation inside the real embedded
// engine: the numeric rules must give the same answers there as under node, and a loop
// that keeps replacing its messages with each window must never exceed its limit.
#include <gtest/gtest.h>

#include <string>

#include "agent/engine_test_support.h"

namespace {

// The least of AbortController that the host's environment prelude provides.
constexpr const char* kHost = R"JS(
var saved = [];
function FakeSignal() { this.aborted = false; this.reason = undefined; this.listeners = []; }
FakeSignal.prototype.addEventListener = function (type, f) { this.listeners.push(f); };
FakeSignal.prototype.removeEventListener = function (type, f) {
  this.listeners = this.listeners.filter(function (g) { return g !== f; });
};
var AbortController = function () { this.signal = new FakeSignal(); };
AbortController.prototype.abort = function (reason) {
  var s = this.signal;
  if (s.aborted) return;
  s.aborted = true;
  s.reason = reason;
  s.listeners.slice().forEach(function (f) { f(); });
};
)JS";

constexpr const char* kScenario = R"JS(
var Q = QuelvarinCore, out = {};
(async function () {
  out.limits = [500, "4096", 4096.7, Infinity].map(Q.normalizeContextLimit);
  var failed = { text: "", turnAt: 0, updatedAt: "", foldedMessages: 0, failedAtTurn: 200, failureCount: 1 };
  out.folds = [
    Q.shouldRunBigCompaction(200, { text: "", turnAt: 0, updatedAt: "", foldedMessages: 0 }),
    Q.shouldRunBigCompaction(219, failed),
    Q.shouldRunBigCompaction(220, failed),
    Q.shouldRunBigCompaction(11, undefined, 200, { historyTokens: 900, contextLimit: 1000 }),
    Q.shouldRunBigCompaction(12, undefined, 200, { historyTokens: 900, contextLimit: 1000 })
  ];
  // The worst window over 200 rounds of growing tool output, as a share of what is usable.
  out.worst = [1000, 4096, 16000].map(function (limit) {
    var task = { role: "user", content: "任务" };
    var messages = [{ role: "system", content: "规则" }, task];
    var reserve = Math.min(4096, Math.floor(limit / 4));
    var worst = 0;
    for (var round = 0; round < 200; round++) {
      var w = Q.prepareContextWindow(messages, limit, new Set([task]));
      worst = Math.max(worst, Q.estimateConversationTokens(w.messages) / (limit - reserve));
      messages = w.messages.slice();
      messages.push({ role: "assistant", content: "第" + round + "轮", toolExchange: [{ call: { id: "t" + round, name: "read_file", arguments: {} }, content: "行".repeat((round * 37) % Math.floor(limit * 0.4)) }] });
    }
    return worst <= 1;
  });
  out.clip = Q.clipMemoryText("x".repeat(7000)).length;
  var records = [];
  for (var i = 0; i < 500; i++) records.push({ role: "user", content: "记录" + i + "内容内容内容内容内容内容内容内容内容内容内容内容内容内容" });
  out.summaryTokens = Q.estimateMessageTokens(Q.summarizeConversation(records, 1200)) <= 1200;
  var session = { id: "s", turnCount: 199, messages: [] };
  for (var j = 0; j < 25; j++) session.messages.push({ t: j % 2 ? "agent" : "user", text: "消息" + j });
  var notices = [];
  var turn = await Q.prepareSessionTurn({ text: "下一步" }, { session: session }, {
    persist: function (p) { saved.push(Object.keys(p).sort().join(",")); },
    notify: function (message, kind) { notices.push(kind + ":" + message); }
  });
  out.turn = [turn.turnCount, turn.messages.length, turn.folded.reason, turn.folded.count, turn.memory.degraded === true];
  out.saved = saved;
  out.notices = notices;
  globalThis.__result = JSON.stringify(out);
})().catch(function (e) { globalThis.__result = "ERR " + e.message + " " + e.stack; });
)JS";

TEST(ContextModulesInEngine, NumericRulesAndTurnPreparationBehaveAsUnderNode) {
  EXPECT_EQ(qv::testing::run_bundle_in_engine(kHost, kScenario),
            R"({"limits":[1000,200000,4096,200000],"folds":[true,false,true,false,true],)"
            R"("worst":[true,true,true],"clip":6000,"summaryTokens":true,)"
            R"("turn":[200,20,"interval",5,true],)"
            R"("saved":["continuationState,memory,messages,turnCount","continuationState,memory"],)"
            R"("notices":["info:已累计 200 轮，已折叠 5 条早期消息（先保存机械折叠，等待模型整理完成）",)"
            R"("degraded:模型整理未完成，已保留机械折叠记忆；未采样内容不能视为不存在或已处理"]})");
}

}  // namespace
