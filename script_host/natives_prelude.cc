// The native prelude: first the compatibility shim for what this engine lacks (given a
// monotonic clock native that is not a global), then the bundled polyfills and
// environment shims, compiled to bytecode at build time.
#include <time.h>

#include "script_host/embedded_scripts.h"
#include "script_host/run_state.h"

namespace qv::script {

Value install_prelude(RunState& run) {
  Engine& e = *run.engine;
  Value now = e.function("monotonicNow", 0, [](Engine& e, const Args&) -> Value {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return e.number(static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6);
  });
  if (now.is_exception()) return now;
  Value shim = e.eval(embedded_script(EmbeddedScript::kCompatShim));
  if (shim.is_exception()) return shim;
  if (!shim.is_function()) return e.throw_error(ErrorKind::kTypeError, "兼容脚本不是函数");
  Value done = e.call(shim, e.undefined(), {std::move(now)});
  if (done.is_exception()) return done;
  Value prelude = e.eval_compiled(embedded_prelude_bytecode());
  if (prelude.is_exception()) return prelude;
  return {};
}

}  // namespace qv::script
