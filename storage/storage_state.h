// The state objects through which the storage commands meet their callers.
//  - `PersistentKvLock`: the desktop's in-process lock around every key-value command
//    (registered by the desktop start). Headless runs do without it.
//  - `StorageEventSink`: the desktop shell's windows, for `quelvarin:kv-changed`,
//    `account://callback` and bringing the main window forward. Headless runs have none
//    and send no event.
//  - `StorageBinding`: where the store lives and, for a headless run, the run's key
//    override and write permission. Without it the command-line data folder is used.
// Thread-safe: the lock guards itself; the binding is read-only once registered; a sink
// must accept calls from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "storage/credential_store.h"

namespace qv {

class PersistentKvLock {
 public:
  // A holder that unwinds by an exception may have left the store half-done from the
  // desktop's point of view; later commands refuse rather than carry on.
  using Guard = PoisonableMutex::Guard;

  // Fails with "应用存储锁不可用" once an earlier holder failed while holding it.
  Result<Guard> acquire() {
    auto guard = mutex_.lock();
    if (!guard) return fail("应用存储锁不可用");
    return std::move(*guard);
  }

 private:
  PoisonableMutex mutex_;
};

// Implemented by the desktop shell.
class StorageEventSink {
 public:
  virtual ~StorageEventSink() = default;
  // Labels of the open windows ("main", "companion", ...).
  virtual std::vector<std::string> window_labels() = 0;
  // Delivers one event with a JSON payload to one window.
  virtual Status emit_to(const std::string& window, std::string_view event,
                         const std::string& payload_json) = 0;
  // Shows the window "main", restores it when minimised and focuses it. Failures are
  // ignored by every caller.
  virtual void show_main_window() = 0;
};

// Delivers `event` to every open window; a failure to deliver is ignored.
void broadcast_event(StorageEventSink& sink, std::string_view event,
                     const std::string& payload_json);
// `quelvarin:kv-changed` with the key, to every window except a companion window when the
// key lies outside the companion namespace.
void broadcast_kv_change(StorageEventSink& sink, std::string_view key);

struct StorageBinding {
  // The application data root (the store is its folder `persistent-kv`); empty: the
  // command-line data folder.
  std::filesystem::path data_root;
  // Headless runs: the key given on the command line for the run's provider.
  std::optional<ProviderKeyOverride> api_key_override;
  // Headless runs: whether the run may write (MCP OAuth credentials).
  bool allow_write = false;
};

}  // namespace qv
