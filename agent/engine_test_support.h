// Test helper: evaluates the embedded engine bundle in the real embedded interpreter (the
// QuickJS release the headless host uses) between a host script that fakes what the
// natives would offer and a scenario that leaves its answer in `__result`, then runs
// every pending job. Engine gaps (missing built-ins, regular-expression differences,
// promise ordering) show up here rather than in a headless run.
#pragma once

#include <string>

#include "agent/bundle.h"

extern "C" {
#include "quickjs.h"
}

namespace qv::testing {

// The scenario's `__result` as text, or the first evaluation error.
inline std::string run_bundle_scenario(const std::string& host, const std::string& scenario) {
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
