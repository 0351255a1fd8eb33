// Test helper: evaluates a fake host script, the embedded agent bundle and a scenario in
// a fresh runtime of the embedded engine, runs its pending jobs, and answers the text the
// scenario left in the global `__result` (or the first evaluation error).
#pragma once

#include <string>

#include "agent/bundle.h"

extern "C" {
#include "quickjs.h"
}

namespace qv::testing {

inline std::string run_bundle_in_engine(const std::string& host, const std::string& scenario) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  std::string error;
  auto eval = [&](const std::string& src, const char* name) {
    JSValue v = JS_Eval(ctx, src.data(), src.size(), name, JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(v) && error.empty()) {
      JSValue e = JS_GetException(ctx);
      const char* m = JS_ToCString(ctx, e);
      error = std::string(name) + ": " + (m ? m : "?");
      if (m) JS_FreeCString(ctx, m);
      JS_FreeValue(ctx, e);
    }
    JS_FreeValue(ctx, v);
  };
  eval(host, "host.js");
  eval(std::string(qv::agent_bundle_source()), "bundle.js");
  eval(scenario, "scenario.js");
  JSContext* job_ctx = nullptr;
  for (int i = 0; i < 1000000 && JS_ExecutePendingJob(rt, &job_ctx) > 0; ++i) {
  }
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue result = JS_GetPropertyStr(ctx, global, "__result");
  const char* text = JS_ToCString(ctx, result);
  std::string out = error.empty() ? (text ? text : "undefined") : error;
  if (text) JS_FreeCString(ctx, text);
  JS_FreeValue(ctx, result);
  JS_FreeValue(ctx, global);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return out;
}

}  // namespace qv::testing
