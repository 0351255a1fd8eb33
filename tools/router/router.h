// The native-command router of a headless script run: the run gate, the clean-up
// admission list, the argument checks, and the hand-over to the command registry that
// every subsystem fills with its own commands. It also owns the run's command host,
// through which the run driver stops the commands still running when the run ends.
// All functions are safe to call from any thread; the shared members are atomics or
// guarded by their own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/command_registry.h"
#include "common/json.h"
#include "common/result.h"
#include "common/state_registry.h"

namespace qv {

inline constexpr size_t kMaxCommandArgsBytes = 16 * 1024 * 1024;

// Calls handed to workers and not yet finished. The router lowers it when a worker ends;
// the run driver waits for zero before it releases the run's leases.
class InflightCounter {
 public:
  void increment();
  void decrement();
  size_t value() const { return count_.load(); }
  // True when the count reached zero within `limit`.
  bool wait_zero_for(std::chrono::steady_clock::duration limit);

 private:
  std::atomic<size_t> count_{0};
  std::mutex mu_;
  std::condition_variable zero_;
};

// One running cancellable command: its own cancellation flag and a hook that stops it
// (kills a child's process group, aborts a transfer).
struct RunningCommand {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> stop;
};

// The native-command host of one headless run, shared by the router and the commands.
class ScriptCommandHost {
 public:
  ScriptCommandHost(bool allow_write, bool sandbox_available)
      : allow_write(allow_write), sandbox_available(sandbox_available) {}

  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  const bool allow_write;
  const bool sandbox_available;

  // Running cancellable commands by command id. A command registers itself before it
  // starts waiting and removes itself when it ends.
  void add_command(const std::string& id, RunningCommand command);
  void remove_command(const std::string& id);
  // Running refactoring operations, cancelled all at once when the run stops.
  void add_refactor(const std::string& id, std::shared_ptr<std::atomic<bool>> cancelled);
  void remove_refactor(const std::string& id);
  bool refactors_cancelled() const { return cancel_all_refactors_.load(); }

 private:
  friend Status stop_native_commands(ScriptCommandHost& host);
  std::mutex commands_mu_;
  std::map<std::string, RunningCommand> commands_;
  std::mutex refactors_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> refactors_;
  std::atomic<bool> cancel_all_refactors_{false};
};

// Sets the host's stop flag, cancels and stops every registered command and every
// refactoring operation. Does not wait for them to end.
Status stop_native_commands(ScriptCommandHost& host);

// Further per-run state of the router; the full router keeps its own slots here.
struct RouterRunState {
  std::shared_ptr<std::atomic<bool>> run_stopped;
  bool allow_write = false;
};

// What every call of one run shares: the gate's inputs, the registry and the run's
// states (workspace state, command host, ...), handed to the commands unread.
struct NativeCommandContext {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<InflightCounter> inflight;
  bool admit_cleanup = false;
  bool allow_write = false;
  const CommandRegistry* commands = nullptr;
  std::shared_ptr<const StateRegistry> run_states;
};

// Whether a call counts as a clean-up command that passes the gate after a cancellation.
bool is_cleanup_command(std::string_view name, std::string_view args_text, bool admit_cleanup);

// The run gate: stopped, cancelled (unless clean-up) or at/after the deadline refuses.
bool run_gate_admits(const NativeCommandContext& ctx, bool cleanup_verdict);

inline constexpr const char* kRunStoppedMessage = "运行已停止，拒绝新命令";

// Runs one command on the calling (worker) thread: the gate again, the argument checks,
// then the registry. Lowers the in-flight counter when it returns, whatever happened.
Result<Json> route_native_command(std::string_view name, std::string_view args_text,
                                  const NativeCommandContext& ctx, bool cleanup_verdict);

// The general dispatcher behind route_native_command.
Result<Json> dispatch_native_command(std::string_view name, std::string_view args_text,
                                     const NativeCommandContext& ctx);

// Whether the script runtime serves this command name at all. Desktop-only commands
// (setting keys, pushing, terminals) are never reachable from scripts, even when the
// registry holds them for the desktop.
bool is_script_command(std::string_view name);

}  // namespace qv
