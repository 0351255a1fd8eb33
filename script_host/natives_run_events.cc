// Natives through which a driver script talks to the entry that started it: run events
// out, terminal input in, and whether the user asked to stop.
#include <string>

#include "common/json.h"
#include "script_host/run_state.h"

namespace qv::script {

namespace {
// 4 MiB cap on an event's text, checked before JSON parsing.
constexpr size_t kMaxEventBytes = 4 * 1024 * 1024;
constexpr size_t kMaxInputBytes = 64 * 1024;
}  // namespace

// The shared flag is read on every call. With no flag configured, the answer is always false.
Value install_cancellation_native(RunState& run) {
  auto flag = run.cancel_flag;
  Value fn = run.engine->function("__quelvarinCancellationRequested", 0,
                                  [flag](Engine& e, const Args&) { return e.boolean(flag && flag->load()); });
  if (fn.is_exception() || !run.engine->set_global("__quelvarinCancellationRequested", fn))
    return Value(run.engine->context(), JS_EXCEPTION);
  return {};
}

// Without an input source, __quelvarinPollInput is never defined as a global.
Value install_input_native(RunState& run) {
  if (!run.input_source) return {};
  RunInputSource source = run.input_source;
  Value fn = run.engine->function("__quelvarinPollInput", 0, [source](Engine& e, const Args&) -> Value {
    // The source has three outcomes: no answer means input failed and throws; an empty inner value
    // means nothing yet and gives undefined; otherwise the text comes back, capped at 64 KiB.
    auto answer = source();
    if (!answer) return e.throw_error(ErrorKind::kError, "终端输入不可用");
    if (!answer->has_value()) return e.undefined();
    if ((*answer)->size() > kMaxInputBytes) return e.throw_error(ErrorKind::kError, "终端输入超过大小上限");
    return e.string(**answer);
  });
  if (fn.is_exception() || !run.engine->set_global("__quelvarinPollInput", fn))
    return Value(run.engine->context(), JS_EXCEPTION);
  return {};
}

Value install_event_native(RunState& run) {
  RunEventSink sink = run.event_sink;
  Value fn = run.engine->function("__quelvarinEmitEvent", 1, [sink](Engine& e, const Args& args) -> Value {
    JSValueConst arg = args.at(0);
    if (!JS_IsString(arg)) return e.throw_error(ErrorKind::kTypeError, "运行事件必须是字符串");
    auto text = e.string_value(arg);
    if (!text) return Value(e.context(), JS_EXCEPTION);
    if (text->size() > kMaxEventBytes) return e.throw_error(ErrorKind::kError, "运行事件超过大小上限");
    auto parsed = parse_json(*text);
    if (!parsed) return e.throw_error(ErrorKind::kError, "运行事件不是有效 JSON");
    // type is looked up only on objects; other JSON fails the format check below.
    auto type = parsed->is_object() ? parsed->find("type") : parsed->end();
    if (!parsed->is_object() || type == parsed->end() || !type->is_string())
      return e.throw_error(ErrorKind::kError, "运行事件格式无效");
    // Validation runs before the sink check, so a malformed event reports its format error even
    // when no sink is configured.
    if (!sink) return e.throw_error(ErrorKind::kError, "未配置运行事件输出");
    // The sink's own text is not the script's business; it gets one fixed message.
    if (!sink(*text)) return e.throw_error(ErrorKind::kError, "运行事件输出失败");
    return e.undefined();
  });
  if (fn.is_exception() || !run.engine->set_global("__quelvarinEmitEvent", fn))
    return Value(run.engine->context(), JS_EXCEPTION);
  return {};
}

}  // namespace qv::script
