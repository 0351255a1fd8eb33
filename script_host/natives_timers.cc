// Timer natives under the timers shim: wait/cancel over the run loop's timer heap, and
// report, which ends the run with a failed callback's text.
#include <cmath>
#include <map>
#include <memory>

#include "script_host/embedded_scripts.h"
#include "script_host/run_state.h"

namespace qv::script {

namespace {

// At most 4096 waits may be pending at once in one run.
constexpr size_t kMaxPendingTimers = 4096;

struct PendingWait {
  uint64_t loop_timer;
  Value resolve;
};

struct TimerTable {
  // Pending waits keyed by the script's timer id. An entry lives from wait until it fires, is
  // cancelled, or release runs.
  std::map<uint32_t, PendingWait> waits;
};

// Script numbers to timer ids and delays: a number in 0..2^32-1, fractions cut, NaN 0.
std::optional<uint32_t> to_u32(JSContext* ctx, JSValueConst v) {
  if (!JS_IsNumber(v)) return std::nullopt;
  double d = 0;
  if (JS_ToFloat64(ctx, &d, v) < 0) return std::nullopt;
  // NaN becomes 0 before the range check. 2.9 becomes 2, while -0.5 and Infinity are rejected.
  if (std::isnan(d)) return 0;
  if (d < 0 || d > 4294967295.0) return std::nullopt;
  return static_cast<uint32_t>(std::trunc(d));
}

// Resolves the wait's promise with true when the timer fired and false when it was cancelled.
void settle(Engine& e, Value resolve, bool fired) {
  Value r = e.call(resolve, e.undefined(), {e.boolean(fired)});
  (void)r;  // resolving a fresh promise cannot fail short of running out of memory
}

}  // namespace

Value install_timers(RunState& run) {
  Engine& e = *run.engine;
  auto table = std::make_shared<TimerTable>();
  RunLoop* loop = run.loop.get();
  // On release every loop timer is cancelled and the entries are dropped without resolving their
  // promises.
  run.release_values.push_back([table, loop] {
    for (auto& [id, w] : table->waits) loop->cancel_timer(w.loop_timer);
    table->waits.clear();
  });

  Value wait = e.function("wait", 2, [table, loop](Engine& e, const Args& args) -> Value {
    auto id = to_u32(e.context(), args.at(0));
    auto delay = to_u32(e.context(), args.at(1));
    if (!id || !delay) return e.throw_error(ErrorKind::kTypeError, "定时器参数必须是 0 到 4294967295 之间的数字");
    // A size of 4096 or more means the table is full. A pending id cannot be reused, but the id of
    // a settled wait can.
    if (table->waits.size() > kMaxPendingTimers - 1 || table->waits.count(*id))
      return e.throw_error(ErrorKind::kRangeError, "定时器数量超限或 ID 重复");
    PromiseCapability cap = e.new_promise();
    if (cap.promise.is_exception()) return std::move(cap.promise);
    uint32_t key = *id;
    // The timer callback looks up its id first, so a wait already cancelled or released does
    // nothing.
    uint64_t timer = loop->add_timer(Clock::now() + std::chrono::milliseconds(*delay), [table, key, &e] {
      auto it = table->waits.find(key);
      if (it == table->waits.end()) return;
      // resolve is moved out and the entry erased before settling, so the id is free again by the
      // time the promise's reactions run.
      Value resolve = std::move(it->second.resolve);
      table->waits.erase(it);
      settle(e, std::move(resolve), true);
    });
    table->waits.emplace(key, PendingWait{timer, std::move(cap.resolve)});
    return std::move(cap.promise);
  });

  Value cancel = e.function("cancel", 1, [table, loop](Engine& e, const Args& args) -> Value {
    auto id = to_u32(e.context(), args.at(0));
    if (!id) return e.throw_error(ErrorKind::kTypeError, "定时器参数必须是 0 到 4294967295 之间的数字");
    auto it = table->waits.find(*id);
    // An unknown or already fired id is a no-op.
    if (it == table->waits.end()) return e.undefined();
    loop->cancel_timer(it->second.loop_timer);
    Value resolve = std::move(it->second.resolve);
    table->waits.erase(it);
    settle(e, std::move(resolve), false);
    return e.undefined();
  });

  RunState* state = &run;
  Value report = e.function("report", 1, [state](Engine& e, const Args& args) -> Value {
    auto text = e.string_value(args.at(0));
    if (!text) return e.throw_error(ErrorKind::kTypeError, "定时器失败信息必须是字符串");
    // script_error and script_error_signalled are changed only under script_error_mu.
    std::lock_guard<std::mutex> lock(state->script_error_mu);
    // The first failure of a run decides its text; later ones only wake the driver.
    if (!state->script_error) state->script_error = std::move(*text);
    state->script_error_signalled = true;
    return e.undefined();
  });

  if (wait.is_exception() || cancel.is_exception() || report.is_exception())
    return Value(e.context(), JS_EXCEPTION);
  Value shim = e.eval(embedded_script(EmbeddedScript::kTimersShim));
  if (shim.is_exception()) return shim;
  if (!shim.is_function()) return e.throw_error(ErrorKind::kTypeError, "定时器脚本不是函数");
  // The shim gets wait, cancel and report. Its return value is used only to check for an
  // exception.
  Value done = e.call(shim, e.undefined(), {std::move(wait), std::move(cancel), std::move(report)});
  if (done.is_exception()) return done;
  return {};
}

}  // namespace qv::script
