// The state of one script run on its interpreter thread, shared by the natives and the
// run driver. Owned by the driver; natives keep references only for the run's life.
// Members marked "any thread" are atomics or carry their own lock; the rest belong to
// the interpreter thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "script_host/engine.h"
#include "script_host/http_host.h"
#include "script_host/run_loop.h"
#include "script_host/script_run.h"
#include "tools/router/router.h"

namespace qv::script {

inline constexpr size_t kRunMemoryLimit = 64 * 1024 * 1024;
inline constexpr size_t kRunMaxStack = 1024 * 1024;
inline constexpr auto kCancelGrace = std::chrono::seconds(2);

struct RunState {
  // Inputs (immutable during the run).
  Clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> cancel_flag;  // any thread
  bool cancel_grace = false;
  RunEventSink event_sink;
  RunInputSource input_source;
  std::string driver_script;
  std::string_view agent_bundle;
  std::string_view agent_bundle_bytecode;

  // Shared with workers and commands (any thread).
  std::shared_ptr<std::atomic<bool>> run_stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<InflightCounter> inflight = std::make_shared<InflightCounter>();
  std::shared_ptr<HttpHost> http = std::make_shared<HttpHost>();
  std::shared_ptr<CommandHostState> command_host;
  NativeCommandContext native_ctx;

  // When the cancellation was first noticed; read by the interrupt check too.
  std::mutex cancel_seen_mu;
  std::optional<Clock::time_point> cancel_seen_at;

  // The first failure a timer callback reported; the run ends on it.
  std::mutex script_error_mu;
  std::optional<std::string> script_error;
  bool script_error_signalled = false;

  // Interpreter thread only.
  std::unique_ptr<Engine> engine;
  std::unique_ptr<RunLoop> loop;
  // Steps that drop script values the host holds; all run before the runtime is freed.
  std::vector<std::function<void()>> release_values;

  bool cancelled() const { return cancel_flag && cancel_flag->load(); }
  bool interrupt_now();
};

// Installs the natives and evaluates every embedded script in their fixed order, then the
// driver. Answers the driver's completion value (which the driver checks is a promise)
// or the exception Value of the first failing step.
Value setup_script_context(RunState& run);

// Natives, one installer per family, called from setup_script_context only.
Value install_cancellation_native(RunState& run);
Value install_input_native(RunState& run);
Value install_event_native(RunState& run);
Value install_crypto(RunState& run);
Value install_text_encoding(RunState& run);
Value install_fetch_natives(RunState& run);
Value install_prelude(RunState& run);
Value install_timers(RunState& run);
Value install_invoke(RunState& run);

}  // namespace qv::script
