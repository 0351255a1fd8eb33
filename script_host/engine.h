// The script host's own small interface over the embedded QuickJS engine. Only this
// file and engine.cc use the engine's C API; natives and the run driver go through it.
// One Engine is one runtime with one context, created, used and destroyed on a single
// interpreter thread. Nothing here is thread-safe.
#pragma once

extern "C" {
#include "quickjs.h"
}

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv::script {

class Engine;

// An owned reference to a script value (or the exception marker).
class Value {
 public:
  Value() = default;
  Value(JSContext* ctx, JSValue v) : ctx_(ctx), v_(v) {}
  Value(const Value& other) : ctx_(other.ctx_), v_(other.ctx_ ? JS_DupValue(other.ctx_, other.v_) : other.v_) {}
  Value(Value&& other) noexcept : ctx_(other.ctx_), v_(other.v_) {
    other.ctx_ = nullptr;
    other.v_ = JS_UNDEFINED;
  }
  Value& operator=(Value other) noexcept {
    std::swap(ctx_, other.ctx_);
    std::swap(v_, other.v_);
    return *this;
  }
  ~Value() {
    if (ctx_) JS_FreeValue(ctx_, v_);
  }

  bool is_exception() const { return JS_IsException(v_); }
  bool is_undefined() const { return JS_IsUndefined(v_); }
  bool is_string() const { return JS_IsString(v_); }
  bool is_object() const { return JS_IsObject(v_); }
  bool is_number() const { return JS_IsNumber(v_); }
  bool is_function() const { return ctx_ && JS_IsFunction(ctx_, v_); }
  JSValueConst raw() const { return v_; }
  // Hands the reference over (to an engine call that takes ownership).
  JSValue release() {
    ctx_ = nullptr;
    JSValue v = v_;
    v_ = JS_UNDEFINED;
    return v;
  }

 private:
  JSContext* ctx_ = nullptr;
  JSValue v_ = JS_UNDEFINED;
};

enum class ErrorKind { kError, kTypeError, kRangeError };

// The arguments of one native call (borrowed for the call's duration).
struct Args {
  int argc;
  JSValueConst* argv;
  JSValueConst this_value;
  JSValueConst at(int i) const { return i < argc ? argv[i] : JS_UNDEFINED; }
};

// A native: answers a value, or an exception Value after one of Engine's throw_* calls.
using NativeFn = std::function<Value(Engine&, const Args&)>;

struct PromiseCapability {
  Value promise, resolve, reject;
};

class Engine {
 public:
  // A runtime with the given memory limit and maximum stack size and one context with
  // the full standard library. Must be called on the thread that will run it.
  static Result<std::unique_ptr<Engine>> create(size_t memory_limit, size_t max_stack);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Called often while scripts run; answering true aborts the running code with an
  // error that scripts cannot catch. Also reached from long regular-expression matches.
  void set_interrupt_check(std::function<bool()> check);

  Value undefined() const { return {}; }
  Value boolean(bool b) { return wrap(JS_NewBool(ctx_, b)); }
  Value number(double d) { return wrap(JS_NewFloat64(ctx_, d)); }
  // Valid UTF-8 only reaches the engine: ill-formed input is repaired to U+FFFD first.
  Value string(std::string_view utf8);
  // For text this host produced itself and knows to be valid UTF-8 (no second scan).
  Value valid_string(std::string_view utf8) { return wrap(JS_NewStringLen(ctx_, utf8.data(), utf8.size())); }
  Value global();
  Value get(const Value& obj, const char* name);
  // Assigns a plain (writable, enumerable, configurable) property; false on failure.
  bool set(const Value& obj, const char* name, Value v);
  bool set_global(const char* name, Value v);

  // A native function object. It owns `fn`, which is freed when the object is collected,
  // so `fn` must not capture script Values (keep those in host tables that the run's
  // release steps clear): the collector may free it after the context is gone.
  Value function(const char* name, int arity, NativeFn fn);
  // Evaluates a global script in strict mode under the name "eval_script".
  Value eval(std::string_view source);
  // Evaluates bytecode made by compile_script with this same engine build.
  Value eval_compiled(std::string_view bytecode);
  Value call(const Value& fn, const Value& this_value, std::vector<Value> args);
  Value parse_json(std::string_view text);

  // Bytes as script values. A Uint8Array that owns a copy of `bytes` (one copy, no more);
  // a plain array of numbers 0..255; and the bytes an exact Uint8Array covers (nullopt
  // with a pending exception for a detached buffer; nullopt without one for any other
  // value, which the caller reports in its own words).
  Value new_uint8_array(std::string_view bytes);
  Value byte_array(std::string_view bytes);
  struct ByteView {
    const uint8_t* data;
    size_t size;
  };
  std::optional<ByteView> uint8_array_bytes(JSValueConst v, bool* detached);
  // The elements of a script array as integers in [0, max]; nullopt when `v` is not an
  // array or an element is not a number in range (fractions are cut toward zero).
  std::optional<std::vector<uint32_t>> integer_array(JSValueConst v, uint32_t max);
  Value new_array();
  bool push(const Value& array, uint32_t index, Value v);

  Value throw_error(ErrorKind kind, std::string_view message);
  Value take_exception();

  // The UTF-8 text of a string value (lone surrogates become U+FFFD); nullopt for others.
  std::optional<std::string> string_value(JSValueConst v);
  // The script's String(v); nullopt when that throws (the exception is left pending).
  std::optional<std::string> to_string(JSValueConst v);

  // A promise of the context's own Promise (captured before any script ran).
  bool is_promise(const Value& v);
  PromiseCapability new_promise();
  // Attaches reactions through the captured Promise.prototype.then.
  bool then(const Value& promise, NativeFn on_fulfilled, NativeFn on_rejected);

  bool has_pending_job();
  // Runs one engine job: 1 ran, 0 none pending, -1 the job failed (its exception is
  // dropped; deciding what an interrupted run means is the driver's business).
  int run_pending_job();

  // Objects still alive in the runtime (after a collection); used by tests to prove
  // the host frees everything it holds.
  // Frees the context and then the runtime, answering how many objects the collector
  // still found in between (0 unless something kept a reference), or nullopt when
  // engine jobs were still queued (they hold references of their own).
  std::optional<size_t> shutdown();
  JSContext* context() const { return ctx_; }

 private:
  Engine() = default;
  Value wrap(JSValue v) { return Value(ctx_, v); }
  static JSValue trampoline(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv,
                            int magic, JSValue* data);
  static int interrupt_trampoline(JSRuntime* rt, void* opaque);

  JSRuntime* rt_ = nullptr;
  JSContext* ctx_ = nullptr;
  JSValue promise_ctor_ = JS_UNDEFINED;
  JSValue promise_then_ = JS_UNDEFINED;
  JSValue uint8_array_ctor_ = JS_UNDEFINED;
  std::function<bool()> interrupt_check_;
};

// Compiles a global strict script named "eval_script" to the engine's bytecode, for
// embedding at build time; the output is only valid for this same engine build.
Result<std::string> compile_script(std::string_view source);

// Converts text from the engine (which keeps lone surrogates as three-byte sequences) to
// valid UTF-8: each lone surrogate becomes one U+FFFD; other faults are repaired too.
std::string engine_text_to_utf8(std::string_view text);

}  // namespace qv::script
