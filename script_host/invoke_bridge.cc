// The global `invoke`: a native that hands one command to the router on a worker thread
// and settles with a reply text, wrapped by a small script that turns the reply back
// into a value or a thrown Error. The run gate is applied when the call's task first
// runs on the loop, and again by the router on the worker.
#include <map>
#include <memory>
#include <string>

#include "common/json.h"
#include "script_host/embedded_scripts.h"
#include "script_host/run_state.h"
#include "script_host/worker_pool.h"

namespace qv::script {

namespace {

struct InvokeCalls {
  std::map<uint64_t, PromiseCapability> pending;
  uint64_t next = 0;
};

std::string reply_text(const Result<Json>& result) {
  Json reply = Json::object();
  if (result) reply["value"] = *result;
  else reply["error"] = result.error();
  return to_compact(reply);
}

void settle(Engine& e, InvokeCalls& calls, uint64_t id, const std::string& reply) {
  auto it = calls.pending.find(id);
  if (it == calls.pending.end()) return;
  PromiseCapability cap = std::move(it->second);
  calls.pending.erase(it);
  Value text = e.string(reply);
  if (text.is_exception()) {
    // Longer than the engine's string limit: the call fails with the conversion error.
    Value error = e.take_exception();
    Value r = e.call(cap.reject, e.undefined(), {std::move(error)});
    return;
  }
  Value r = e.call(cap.resolve, e.undefined(), {std::move(text)});
}

}  // namespace

Value install_invoke(RunState& run) {
  Engine& e = *run.engine;
  auto calls = std::make_shared<InvokeCalls>();
  run.release_values.push_back([calls] { calls->pending.clear(); });
  RunState* state = &run;

  Value native = e.function("invoke", 2, [state, calls](Engine& e, const Args& args) -> Value {
    if (!JS_IsString(args.at(0)) || !JS_IsString(args.at(1)))
      return e.throw_error(ErrorKind::kTypeError, "原生命令名称和参数必须是字符串");
    auto name = e.string_value(args.at(0));
    auto text = e.string_value(args.at(1));
    if (!name || !text) return Value(e.context(), JS_EXCEPTION);
    PromiseCapability cap = e.new_promise();
    if (cap.promise.is_exception()) return std::move(cap.promise);
    Value promise = cap.promise;
    uint64_t id = ++calls->next;
    calls->pending.emplace(id, std::move(cap));
    InvokeCalls* raw_calls = calls.get();
    // The call's own task: it first runs on the next pass of the loop.
    state->loop->add_timer(Clock::now(), [state, raw_calls, id, name = std::move(*name),
                                          text = std::move(*text)]() mutable {
      Engine& e = *state->engine;
      const NativeCommandContext& ctx = state->native_ctx;
      bool verdict = is_cleanup_command(name, text, ctx.admit_cleanup);
      if (!run_gate_admits(ctx, verdict)) {
        settle(e, *raw_calls, id, reply_text(fail(kRunStoppedMessage)));
        return;
      }
      ctx.inflight->increment();
      std::weak_ptr<CompletionQueue> queue = state->loop->queue();
      submit_blocking([ctx, verdict, id, raw_calls, state, queue, name = std::move(name),
                       text = std::move(text)] {
        std::string reply;
        try {
          reply = reply_text(route_native_command(name, text, ctx, verdict));
        } catch (...) {
          reply = reply_text(fail("原生命令工作线程异常"));
        }
        // The completion touches the run only on its own loop thread, and only while the
        // run is alive: a closed queue drops it.
        if (auto q = queue.lock())
          q->post([state, raw_calls, id, reply = std::move(reply)] {
            settle(*state->engine, *raw_calls, id, reply);
          });
      });
    });
    return promise;
  });
  if (native.is_exception()) return native;
  Value wrapper = e.eval(embedded_script(EmbeddedScript::kInvokeWrapper));
  if (wrapper.is_exception()) return wrapper;
  if (!wrapper.is_function()) return e.throw_error(ErrorKind::kTypeError, "invoke 包装脚本不是函数");
  Value invoke = e.call(wrapper, e.undefined(), {std::move(native)});
  if (invoke.is_exception()) return invoke;
  if (!e.set_global("invoke", std::move(invoke))) return Value(e.context(), JS_EXCEPTION);
  return {};
}

}  // namespace qv::script
