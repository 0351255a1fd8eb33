/*
 * Implements the command registry. register_command adds or adopts an entry and returns a
 * CommandRegistration whose destruction erases it. cancel_command_by_id and cancel_all_commands
 * set cancel flags under the map mutex and run wakers only after releasing it. An operation
 * installs its waker with set_waker while it blocks.
 */
#include "tools/process/command_state.h"

#include <vector>

namespace qv {

namespace {

// Takes the waker out and clears the slot under its lock, so a stored waker runs at most once,
// then calls it outside the lock; a later cancellation finds the slot empty.
void wake(const std::shared_ptr<WakerSlot>& slot) {
  if (!slot) return;
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    waker = std::move(slot->waker);
    slot->waker = nullptr;
  }
  if (waker) waker();
}

}  // namespace

CommandRegistration::CommandRegistration(std::optional<std::string> id,
                                         std::shared_ptr<CommandState> state, CancelFlag cancel,
                                         std::shared_ptr<WakerSlot> waker)
    : id_(std::move(id)), state_(std::move(state)), cancel_(std::move(cancel)),
      waker_(std::move(waker)) {}

// The moved-from object is left with no id and no state, so its destructor erases nothing.
CommandRegistration::CommandRegistration(CommandRegistration&& o) noexcept
    : id_(std::exchange(o.id_, std::nullopt)), state_(std::move(o.state_)),
      cancel_(std::move(o.cancel_)), waker_(std::move(o.waker_)) {}

CommandRegistration& CommandRegistration::operator=(CommandRegistration&& o) noexcept {
  if (this != &o) {
    // The id this object held is erased first; otherwise it would stay in the map with no owner.
    unregister();
    id_ = std::exchange(o.id_, std::nullopt);
    state_ = std::move(o.state_);
    cancel_ = std::move(o.cancel_);
    waker_ = std::move(o.waker_);
  }
  return *this;
}

CommandRegistration::~CommandRegistration() { unregister(); }

// Id-less registrations were never entered, so only an id with a state touches the map; both are
// reset so a second call does nothing.
void CommandRegistration::unregister() {
  if (id_ && state_) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->entries.erase(*id_);
  }
  id_.reset();
  state_.reset();
}

void CommandRegistration::set_waker(std::function<void()> waker) {
  if (!waker_) return;
  {
    std::lock_guard<std::mutex> lock(waker_->mu);
    waker_->waker = waker;
  }
  // The flag is read after the waker is stored: a cancel that landed in between either
  // ran the stored waker or is seen here.
  if (cancelled()) wake(waker_);
}

// After this a cancellation still sets the flag but has no waker to run.
void CommandRegistration::clear_waker() {
  if (!waker_) return;
  std::lock_guard<std::mutex> lock(waker_->mu);
  waker_->waker = nullptr;
}

Status validate_command_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return fail("Invalid command ID");
  // Bytes of multi-byte UTF-8 characters fall outside these ranges, so any non-ASCII id fails.
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return fail("Invalid command ID");
  }
  return {};
}

std::string next_native_command_id(std::optional<std::string> id) {
  static std::atomic<unsigned long long> counter{0};
  if (id) return *id;
  // fetch_add returns the old value, so the first generated id is native-1; a given id does not
  // advance the counter.
  return "native-" + std::to_string(counter.fetch_add(1) + 1);
}

Result<CommandRegistration> register_command(const std::shared_ptr<CommandState>& state,
                                             std::optional<std::string> id) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<WakerSlot>();
  // Without an id nothing enters the map, so neither cancel function can reach this operation.
  if (!id) return CommandRegistration(std::nullopt, state, cancel, slot);
  QV_TRY(validate_command_id(*id));
  std::lock_guard<std::mutex> lock(state->mu);
  auto it = state->entries.find(*id);
  if (it != state->entries.end()) {
    if (it->second.in_use) return fail("Command ID already running");
    // A pending cancellation: the operation starts already cancelled.
    it->second.in_use = true;
    return CommandRegistration(id, state, it->second.cancel, it->second.waker);
  }
  state->entries.emplace(*id, CommandEntry{cancel, slot, state->now(), true});
  return CommandRegistration(id, state, cancel, slot);
}

Status cancel_command_by_id(CommandState& state, std::string_view id) {
  QV_TRY(validate_command_id(id));
  std::shared_ptr<WakerSlot> to_wake;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    auto it = state.entries.find(std::string(id));
    // A found id may be running or pending; for a pending entry the flag was already true.
    if (it != state.entries.end()) {
      it->second.cancel->store(true);
      to_wake = it->second.waker;
    } else {
      auto now = state.now();
      size_t pending = 0;
      // Pending entries at least 600 s old are dropped, but only on this path; running entries
      // never expire and are not counted. With 256 live pending entries, a 257th id is refused.
      for (auto e = state.entries.begin(); e != state.entries.end();) {
        if (!e->second.in_use && now - e->second.registered_at >= kPendingCancelLifetime) {
          e = state.entries.erase(e);
          continue;
        }
        if (!e->second.in_use) ++pending;
        ++e;
      }
      if (pending >= kMaxPendingCancels) return fail("Too many pending command cancellations");
      state.entries.emplace(std::string(id),
                            CommandEntry{std::make_shared<std::atomic<bool>>(true),
                                         std::make_shared<WakerSlot>(), now, false});
      return {};
    }
  }
  // The waker runs outside the map lock: it may take locks of the waiting operation.
  wake(to_wake);
  return {};
}

// Pending entries are flagged too, though theirs is already true; wakers run after the map lock is
// released.
void cancel_all_commands(CommandState& state) {
  std::vector<std::shared_ptr<WakerSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    for (auto& [id, entry] : state.entries) {
      entry.cancel->store(true);
      slots.push_back(entry.waker);
    }
  }
  for (auto& slot : slots) wake(slot);
}

}  // namespace qv
