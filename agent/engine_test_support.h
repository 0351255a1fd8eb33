// Test helper: evaluates a fake host script, the embedded agent bundle and a scenario in
// a fresh runtime of the embedded engine (through the script host's engine interface, the
// one place that knows the engine), runs its pending jobs, and answers the text the
// scenario left in the global `__result` (or the first evaluation error).
#pragma once

#include <string>

#include "agent/bundle.h"
#include "script_host/engine.h"

namespace qv::testing {

// With `json`, the global `result` is answered as its JSON text instead of its string form.
inline std::string run_bundle_in_engine(const std::string& host, const std::string& scenario,
                                        const char* result = "__result", bool json = false) {
  auto created = script::Engine::create(256u << 20, 1u << 20);
  if (!created) return "engine: " + created.error();
  script::Engine& engine = **created;
  std::string error;
  auto eval = [&](std::string_view src, const char* name) {
    script::Value v = engine.eval(src);
    if (v.is_exception() && error.empty()) {
      script::Value e = engine.take_exception();
      error = std::string(name) + ": " + engine.to_string(e.raw()).value_or("?");
    }
  };
  eval(host, "host.js");
  eval(qv::agent_bundle_source(), "bundle.js");
  eval(scenario, "scenario.js");
  for (int i = 0; i < 10000000 && engine.run_pending_job() > 0; ++i) {
  }
  std::string out = error;
  if (out.empty()) {
    script::Value value = json ? engine.eval("JSON.stringify(globalThis[" + std::string("\"") + result + "\"])")
                               : engine.get(engine.global(), result);
    out = engine.to_string(value.raw()).value_or("undefined");
  }
  return out;
}

}  // namespace qv::testing
