// Build-time check: compiles a script with the embedded engine (compile only, nothing
// runs) and fails with the engine's syntax error. Usage: qv-jscheck FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern "C" {
#include "quickjs.h"
}

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, 1 means a read or syntax failure, and 0 means a clean compile.
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-jscheck FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qv-jscheck: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  // A limit of 0 turns off the engine's stack-size check, so deeply nested source is not refused
  // for stack depth.
  JS_SetMaxStackSize(rt, 0);
  JSValue fn = JS_Eval(ctx, src.c_str(), src.size(), argv[1],
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  int rc = 0;
  if (JS_IsException(fn)) {
    JSValue err = JS_GetException(ctx);
    const char* msg = JS_ToCString(ctx, err);
    JSValue stack = JS_GetPropertyStr(ctx, err, "stack");
    // st stays null when the error has no stack, so the message then ends without one.
    const char* st = JS_IsUndefined(stack) ? nullptr : JS_ToCString(ctx, stack);
    std::fprintf(stderr, "qv-jscheck: %s: %s\n%s", argv[1], msg ? msg : "?", st ? st : "");
    if (st) JS_FreeCString(ctx, st);
    if (msg) JS_FreeCString(ctx, msg);
    JS_FreeValue(ctx, stack);
    JS_FreeValue(ctx, err);
    rc = 1;
  }
  JS_FreeValue(ctx, fn);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return rc;
}
