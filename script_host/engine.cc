/*
 * Wraps a QuickJS runtime and context behind Value handles. create sets the memory and stack
 * limits and the interrupt hook, registers the native-closure class, and captures Promise, its
 * then, and Uint8Array before any script runs. Natives made by function() live in closure objects
 * and are dispatched through trampoline. Conversions repair text in both directions so C++ only
 * ever sees UTF-8. shutdown releases the captured values, then the context, then the runtime, and
 * can run only once per engine.
 */
#include "script_host/engine.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "common/utf8.h"

namespace qv::script {

namespace {

// Native closures live in objects of this class, so a native dies with its function object.
JSClassID g_closure_class = 0;
// The class id is allocated once per process and shared by every runtime, but each runtime still
// registers the class itself in create.
std::once_flag g_closure_class_once;

// Runs when the holder object is collected and deletes the NativeFn that function() allocated; an
// object without opaque deletes nullptr.
void closure_finalizer(JSRuntime*, JSValue obj) {
  delete static_cast<NativeFn*>(JS_GetOpaque(obj, g_closure_class));
}

// Pairs with the js_malloc in new_uint8_array, so the array buffer's bytes go back to the
// runtime's allocator.
void free_js_buffer(JSRuntime* rt, void*, void* ptr) { js_free_rt(rt, ptr); }

}  // namespace

// Engine strings may hold UTF-8-encoded surrogate code points, written as ED followed by A0–BF and
// 80–BF. Each such triple becomes U+FFFD, and the runs between them go through utf8_repair. For
// example, "a\xED\xA0\x80b" becomes "a", then U+FFFD, then "b". Valid input is returned unchanged.
std::string engine_text_to_utf8(std::string_view text) {
  if (utf8_is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // The bound guarantees two bytes after each ED; a truncated triple at the end is left to the
  // final utf8_repair.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != 0xED) continue;
    auto b1 = static_cast<unsigned char>(text[i + 1]);
    auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b1 >= 0xA0 && b1 <= 0xBF && b2 >= 0x80 && b2 <= 0xBF) {
      out += utf8_repair(text.substr(start, i - start));
      out += "\xEF\xBF\xBD";
      // Skips past the triple so the next copied run starts right after it.
      i += 2;
      start = i + 1;
    }
  }
  out += utf8_repair(text.substr(start));
  return out;
}

// Every early fail return destroys the partly built engine through the unique_ptr. shutdown then
// frees only the context and runtime that exist, since it checks each for null.
Result<std::unique_ptr<Engine>> Engine::create(size_t memory_limit, size_t max_stack) {
  std::unique_ptr<Engine> engine(new Engine());
  engine->rt_ = JS_NewRuntime();
  if (!engine->rt_) return fail("无法创建 JS 运行时");
  JS_SetMemoryLimit(engine->rt_, memory_limit);
  JS_SetMaxStackSize(engine->rt_, max_stack);
  // The Engine is heap-allocated, so this pointer and the opaques stay valid when the unique_ptr
  // is moved out in the Result.
  JS_SetInterruptHandler(engine->rt_, &Engine::interrupt_trampoline, engine.get());
  JS_SetRuntimeOpaque(engine->rt_, engine.get());
  std::call_once(g_closure_class_once, [] { JS_NewClassID(&g_closure_class); });
  JSClassDef closure_def{"NativeClosure", &closure_finalizer, nullptr, nullptr, nullptr};
  if (JS_NewClass(engine->rt_, g_closure_class, &closure_def) < 0) return fail("无法创建 JS 运行时");
  engine->ctx_ = JS_NewContext(engine->rt_);
  if (!engine->ctx_) return fail("无法创建 JS 上下文");
  JS_SetContextOpaque(engine->ctx_, engine.get());
  // Captured before any script runs, so a script that replaces the global Promise or its
  // `then` cannot fool the driver's promise checks.
  JSValue global = JS_GetGlobalObject(engine->ctx_);
  engine->promise_ctor_ = JS_GetPropertyStr(engine->ctx_, global, "Promise");
  JS_FreeValue(engine->ctx_, global);
  JSValue proto = JS_GetPropertyStr(engine->ctx_, engine->promise_ctor_, "prototype");
  engine->promise_then_ = JS_GetPropertyStr(engine->ctx_, proto, "then");
  JS_FreeValue(engine->ctx_, proto);
  // A missing or replaced then at startup makes the whole creation fail, because the driver's
  // promise chaining depends on it.
  if (!JS_IsFunction(engine->ctx_, engine->promise_then_)) return fail("无法创建 JS 上下文");
  global = JS_GetGlobalObject(engine->ctx_);
  engine->uint8_array_ctor_ = JS_GetPropertyStr(engine->ctx_, global, "Uint8Array");
  JS_FreeValue(engine->ctx_, global);
  return engine;
}

Engine::~Engine() { (void)shutdown(); }

// Returns the number of objects still alive after a final GC. The count is nullopt when jobs were
// still queued, or when the engine was already shut down, because a second call finds ctx_ null.
std::optional<size_t> Engine::shutdown() {
  std::optional<size_t> left;
  if (ctx_) {
    JS_FreeValue(ctx_, promise_then_);
    JS_FreeValue(ctx_, promise_ctor_);
    JS_FreeValue(ctx_, uint8_array_ctor_);
    // Queried before the context is freed, since freeing it changes what is pending.
    bool jobs = JS_IsJobPending(rt_) != 0;
    JS_FreeContext(ctx_);
    ctx_ = nullptr;
    if (!jobs) {
      JS_RunGC(rt_);
      JSMemoryUsage usage;
      JS_ComputeMemoryUsage(rt_, &usage);
      left = static_cast<size_t>(usage.obj_count);
    }
  }
  if (rt_) JS_FreeRuntime(rt_);
  rt_ = nullptr;
  return left;
}

// A nonzero return makes QuickJS stop the running script; with no check set, scripts are never
// interrupted.
int Engine::interrupt_trampoline(JSRuntime*, void* opaque) {
  auto* engine = static_cast<Engine*>(opaque);
  return engine->interrupt_check_ && engine->interrupt_check_() ? 1 : 0;
}

void Engine::set_interrupt_check(std::function<bool()> check) { interrupt_check_ = std::move(check); }

// Invalid UTF-8 is repaired before QuickJS sees it, so a string is always created.
Value Engine::string(std::string_view utf8) {
  if (utf8_is_valid(utf8)) return wrap(JS_NewStringLen(ctx_, utf8.data(), utf8.size()));
  std::string repaired = utf8_repair(utf8);
  return wrap(JS_NewStringLen(ctx_, repaired.data(), repaired.size()));
}

Value Engine::global() { return wrap(JS_GetGlobalObject(ctx_)); }

Value Engine::get(const Value& obj, const char* name) {
  return wrap(JS_GetPropertyStr(ctx_, obj.raw(), name));
}

// Ownership of v passes to the engine through release whether or not the assignment succeeds.
bool Engine::set(const Value& obj, const char* name, Value v) {
  return JS_SetPropertyStr(ctx_, obj.raw(), name, v.release()) >= 0;
}

bool Engine::set_global(const char* name, Value v) { return set(global(), name, std::move(v)); }

// data[0] is the holder object made in function(), and the Engine is found through the context
// opaque set in create.
JSValue Engine::trampoline(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv,
                           int, JSValue* data) {
  auto* engine = static_cast<Engine*>(JS_GetContextOpaque(ctx));
  auto* fn = static_cast<NativeFn*>(JS_GetOpaque(data[0], g_closure_class));
  Args args{argc, argv, this_val};
  // No C++ exception may cross the engine's C frames.
  try {
    if (!fn) return engine->throw_error(ErrorKind::kError, "原生函数不可用").release();
    return (*fn)(*engine, args).release();
  } catch (const std::exception& e) {
    // A std::exception becomes a JS Error carrying its what() text, so the script sees a normal
    // throw.
    return engine->throw_error(ErrorKind::kError, e.what()).release();
  }
}

// The NativeFn is moved to the heap and owned by the holder. The holder becomes the function's
// single data value, so the closure lives exactly as long as the function object. The name
// property is defined configurable only.
Value Engine::function(const char* name, int arity, NativeFn fn) {
  Value holder = wrap(JS_NewObjectClass(ctx_, static_cast<int>(g_closure_class)));
  if (holder.is_exception()) return holder;
  JS_SetOpaque(holder.raw(), new NativeFn(std::move(fn)));
  JSValue data = holder.raw();
  Value f = wrap(JS_NewCFunctionData(ctx_, &Engine::trampoline, arity, 0, 1, &data));
  if (!f.is_exception())
    JS_DefinePropertyValueStr(ctx_, f.raw(), "name", JS_NewString(ctx_, name), JS_PROP_CONFIGURABLE);
  return f;
}

Value Engine::eval(std::string_view source) {
  // The engine needs a terminating NUL after the text.
  std::string text(source);
  // Strict global code; "eval_script" is the file name that shows up in error locations.
  return wrap(JS_Eval(ctx_, text.c_str(), text.size(), "eval_script",
                      JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT));
}

// Deserializes a function from bytecode, then runs it; the bytecode must come from compile_script
// under the same engine build.
Value Engine::eval_compiled(std::string_view bytecode) {
  Value fn = wrap(JS_ReadObject(ctx_, reinterpret_cast<const uint8_t*>(bytecode.data()),
                                bytecode.size(), JS_READ_OBJ_BYTECODE));
  if (fn.is_exception()) return fn;
  return wrap(JS_EvalFunction(ctx_, fn.release()));
}

// Uses a throwaway engine with a 256u << 20 (268435456-byte) memory limit. The compile-only flag
// turns the source into a function without running it, and the function is serialized to bytecode.
// A syntax error is returned as its message text, or "compile failed" when that cannot be read.
Result<std::string> compile_script(std::string_view source) {
  auto made = Engine::create(256u << 20, 0);
  if (!made) return fail(made.error());
  Engine& e = **made;
  std::string text(source);
  Value fn(e.context(), JS_Eval(e.context(), text.c_str(), text.size(), "eval_script",
                                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY));
  if (fn.is_exception()) {
    Value exc = e.take_exception();
    return fail(e.to_string(exc.raw()).value_or("compile failed"));
  }
  size_t len = 0;
  uint8_t* buf = JS_WriteObject(e.context(), &len, fn.raw(), JS_WRITE_OBJ_BYTECODE);
  if (!buf) return fail("bytecode write failed");
  std::string out(reinterpret_cast<const char*>(buf), len);
  // The buffer came from the engine's allocator, so it is freed with js_free after the copy.
  js_free(e.context(), buf);
  return out;
}

// Passes borrowed raw handles; args keeps them alive for the duration of JS_Call.
Value Engine::call(const Value& fn, const Value& this_value, std::vector<Value> args) {
  std::vector<JSValue> raw;
  raw.reserve(args.size());
  for (const auto& a : args) raw.push_back(a.raw());
  return wrap(JS_Call(ctx_, fn.raw(), this_value.raw(), static_cast<int>(raw.size()), raw.data()));
}

// Copied for the same terminating-NUL reason as eval.
Value Engine::parse_json(std::string_view text) {
  std::string copy(text);
  return wrap(JS_ParseJSON(ctx_, copy.c_str(), copy.size(), "eval_script"));
}

Value Engine::new_uint8_array(std::string_view bytes) {
  // The engine owns the buffer from here on and frees it with the array.
  auto* buf = static_cast<uint8_t*>(js_malloc(ctx_, bytes.empty() ? 1 : bytes.size()));
  if (!buf) return wrap(JS_EXCEPTION);
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  Value ab = wrap(JS_NewArrayBuffer(ctx_, buf, bytes.size(), &free_js_buffer, nullptr, 0));
  // The buffer was not adopted, so it is freed here.
  if (ab.is_exception()) {
    js_free(ctx_, buf);
    return ab;
  }
  JSValue argv[1] = {ab.raw()};
  // Uses the Uint8Array captured in create, so a script that replaces the global constructor does
  // not change the result.
  return wrap(JS_CallConstructor(ctx_, uint8_array_ctor_, 1, argv));
}

Value Engine::new_array() { return wrap(JS_NewArray(ctx_)); }

bool Engine::push(const Value& array, uint32_t index, Value v) {
  return JS_DefinePropertyValueUint32(ctx_, array.raw(), index, v.release(), JS_PROP_C_W_E) >= 0;
}

// Produces a plain array of numbers 0–255; the unsigned char cast makes byte 0xFF become 255, not
// -1.
Value Engine::byte_array(std::string_view bytes) {
  Value arr = new_array();
  if (arr.is_exception()) return arr;
  for (size_t i = 0; i < bytes.size(); ++i) {
    JSValue n = JS_NewInt32(ctx_, static_cast<unsigned char>(bytes[i]));
    if (JS_DefinePropertyValueUint32(ctx_, arr.raw(), static_cast<uint32_t>(i), n, JS_PROP_C_W_E) < 0)
      return wrap(JS_EXCEPTION);
  }
  return arr;
}

// The returned view points into engine memory and holds only while the array is alive and its
// buffer is not detached. Both "not a Uint8Array" and "detached" return nullopt, and *detached
// tells the two apart.
std::optional<Engine::ByteView> Engine::uint8_array_bytes(JSValueConst v, bool* detached) {
  if (detached) *detached = false;
  if (!JS_IsObject(v) || JS_IsInstanceOf(ctx_, v, uint8_array_ctor_) != 1) return std::nullopt;
  size_t offset = 0, length = 0, per = 0;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx_, v, &offset, &length, &per);
  if (JS_IsException(buffer)) {
    // Only a detached buffer makes a real Uint8Array fail here.
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    if (detached) *detached = true;
    return std::nullopt;
  }
  size_t size = 0;
  uint8_t* data = JS_GetArrayBuffer(ctx_, &size, buffer);
  JS_FreeValue(ctx_, buffer);
  if (!data) {
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    if (detached) *detached = true;
    return std::nullopt;
  }
  // Rejects an element size other than one byte, or a view that would run past its buffer.
  if (per != 1 || offset + length > size) return std::nullopt;
  return ByteView{data + offset, length};
}

// Accepts only a real array whose elements are all numbers in [0, max] after truncation. For
// example, [1, 2.9] gives {1, 2}, while [-1], NaN, Infinity, a hole, or a string rejects the whole
// array. Reading an element can run a getter; an exception it throws is cleared and the array
// rejected.
std::optional<std::vector<uint32_t>> Engine::integer_array(JSValueConst v, uint32_t max) {
  if (JS_IsArray(ctx_, v) != 1) return std::nullopt;
  JSValue len_v = JS_GetPropertyStr(ctx_, v, "length");
  uint32_t len = 0;
  int rc = JS_ToUint32(ctx_, &len, len_v);
  JS_FreeValue(ctx_, len_v);
  if (rc < 0) {
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    return std::nullopt;
  }
  std::vector<uint32_t> out;
  out.reserve(len);
  for (uint32_t i = 0; i < len; ++i) {
    JSValue el = JS_GetPropertyUint32(ctx_, v, i);
    if (JS_IsException(el)) {
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      return std::nullopt;
    }
    // Small integers are read straight from the tag without a float conversion.
    if (JS_VALUE_GET_TAG(el) == JS_TAG_INT) {
      int32_t n = JS_VALUE_GET_INT(el);
      if (n < 0 || static_cast<uint32_t>(n) > max) return std::nullopt;
      out.push_back(static_cast<uint32_t>(n));
      continue;
    }
    if (!JS_IsNumber(el)) {
      JS_FreeValue(ctx_, el);
      return std::nullopt;
    }
    double d = 0;
    JS_ToFloat64(ctx_, &d, el);
    d = std::trunc(d);  // a fraction is cut toward zero, so -0.5 counts as 0
    if (std::isnan(d) || d < 0 || d > max) return std::nullopt;
    out.push_back(static_cast<uint32_t>(d));
  }
  return out;
}

// Looks up the constructor on the current global at call time, unlike Promise and Uint8Array. It
// returns the exception marker, and if the constructor itself throws, that exception stays pending
// instead.
Value Engine::throw_error(ErrorKind kind, std::string_view message) {
  const char* ctor = kind == ErrorKind::kTypeError    ? "TypeError"
                     : kind == ErrorKind::kRangeError ? "RangeError"
                                                      : "Error";
  Value global_obj = global();
  Value error_ctor = get(global_obj, ctor);
  Value msg = string(message);
  JSValue argv[1] = {msg.raw()};
  JSValue error = JS_CallConstructor(ctx_, error_ctor.raw(), 1, argv);
  if (JS_IsException(error)) return wrap(JS_EXCEPTION);
  return wrap(JS_Throw(ctx_, error));
}

// Returns the pending exception and clears it from the context.
Value Engine::take_exception() { return wrap(JS_GetException(ctx_)); }

// Only real strings are converted here; to_string applies JS ToString to any value, which can run
// script code and return nullopt if it throws.
std::optional<std::string> Engine::string_value(JSValueConst v) {
  if (!JS_IsString(v)) return std::nullopt;
  return to_string(v);
}

std::optional<std::string> Engine::to_string(JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx_, &len, v);
  if (!s) return std::nullopt;
  // Surrogate encodings in the engine's output are normalized to U+FFFD here.
  std::string out = engine_text_to_utf8(std::string_view(s, len));
  JS_FreeCString(ctx_, s);
  return out;
}

// Checks against the Promise captured in create, so a script-defined Promise does not pass.
bool Engine::is_promise(const Value& v) {
  return v.is_object() && JS_IsInstanceOf(ctx_, v.raw(), promise_ctor_) == 1;
}

// funcs[0] receives the resolve function and funcs[1] the reject function.
PromiseCapability Engine::new_promise() {
  JSValue funcs[2] = {JS_UNDEFINED, JS_UNDEFINED};
  Value promise = wrap(JS_NewPromiseCapability(ctx_, funcs));
  return {std::move(promise), wrap(funcs[0]), wrap(funcs[1])};
}

// Calls the captured then with promise as this, so a script-overridden then is never used. The
// chained promise is discarded, and false means a function could not be made or the call threw.
bool Engine::then(const Value& promise, NativeFn on_fulfilled, NativeFn on_rejected) {
  Value ok = function("onFulfilled", 1, std::move(on_fulfilled));
  Value err = function("onRejected", 1, std::move(on_rejected));
  if (ok.is_exception() || err.is_exception()) return false;
  Value then_fn(ctx_, JS_DupValue(ctx_, promise_then_));
  Value chained = call(then_fn, promise, {std::move(ok), std::move(err)});
  return !chained.is_exception();
}

bool Engine::has_pending_job() { return JS_IsJobPending(rt_) != 0; }

// Returns 1 when a job ran, 0 when none was queued, and -1 when the job threw. In that case the
// exception is taken from the job's own context, or this engine's when none is reported, and
// dropped.
int Engine::run_pending_job() {
  JSContext* job_ctx = nullptr;
  int rc = JS_ExecutePendingJob(rt_, &job_ctx);
  if (rc < 0) {
    JSValue exc = JS_GetException(job_ctx ? job_ctx : ctx_);
    JS_FreeValue(job_ctx ? job_ctx : ctx_, exc);
    return -1;
  }
  return rc > 0 ? 1 : 0;
}


}  // namespace qv::script
