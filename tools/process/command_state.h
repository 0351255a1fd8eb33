// CommandState: the registry of cancellable native operations (shell commands, web
// fetches) by command id. `cancel_command_by_id` sets an operation's cancel flag and wakes
// it; a cancellation that arrives before the operation registers is kept as a pending
// entry, so the operation starts already cancelled.
// Thread-safe: one mutex guards the map; each entry's waker slot has its own mutex.
// Lock order: map, then slot.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace qv {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Holds the function that wakes the operation waiting on an entry (for example a
// network transfer blocked in poll).
struct WakerSlot {
  std::mutex mu;
  std::function<void()> waker;
};

struct CommandEntry {
  CancelFlag cancel;
  std::shared_ptr<WakerSlot> waker;
  std::chrono::steady_clock::time_point registered_at;
  bool in_use = false;
};

inline constexpr std::chrono::seconds kPendingCancelLifetime{600};
inline constexpr size_t kMaxPendingCancels = 256;

class CommandState : public std::enable_shared_from_this<CommandState> {
 public:
  // Only for the functions below and the command host's stop.
  std::mutex mu;
  std::unordered_map<std::string, CommandEntry> entries;
  // Test hook: the clock used for expiry of pending cancellations.
  std::function<std::chrono::steady_clock::time_point()> now =
      [] { return std::chrono::steady_clock::now(); };
};

// What a running operation holds; dropping it removes its id from the registry.
class CommandRegistration {
 public:
  CommandRegistration() = default;
  CommandRegistration(std::optional<std::string> id, std::shared_ptr<CommandState> state,
                      CancelFlag cancel, std::shared_ptr<WakerSlot> waker);
  CommandRegistration(CommandRegistration&&) noexcept;
  CommandRegistration& operator=(CommandRegistration&&) noexcept;
  CommandRegistration(const CommandRegistration&) = delete;
  CommandRegistration& operator=(const CommandRegistration&) = delete;
  ~CommandRegistration();

  const std::optional<std::string>& id() const { return id_; }
  const CancelFlag& cancel_flag() const { return cancel_; }
  bool cancelled() const { return cancel_ && cancel_->load(); }
  // Stores the waker of the waiting operation; a cancellation that lands after this call
  // runs it. Runs it at once when the cancel flag is already set.
  void set_waker(std::function<void()> waker);
  void clear_waker();

 private:
  void unregister();
  std::optional<std::string> id_;
  std::shared_ptr<CommandState> state_;
  CancelFlag cancel_;
  std::shared_ptr<WakerSlot> waker_;
};

// 1 to 128 ASCII letters, digits, "_" or "-"; else "Invalid command ID".
Status validate_command_id(std::string_view id);

// The given id unchanged, or "native-" and the next number of one process-wide counter.
std::string next_native_command_id(std::optional<std::string> id = std::nullopt);

// Registers an operation. Failures: "Invalid command ID", "Command ID already running".
Result<CommandRegistration> register_command(const std::shared_ptr<CommandState>& state,
                                             std::optional<std::string> id);

// Cancels a running or pending operation, or records a pending cancellation.
// Failures: "Invalid command ID", "Too many pending command cancellations".
Status cancel_command_by_id(CommandState& state, std::string_view id);

// Sets the cancel flag of every registered entry and wakes it (the command host's stop).
void cancel_all_commands(CommandState& state);

}  // namespace qv
