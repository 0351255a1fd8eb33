// run_script_task: runs one driver script of a command-line entry in a fresh embedded
// interpreter (its own thread, 8 MiB stack, 64 MiB heap) and turns the outcome into one
// JSON value or one failure text. The deadline and Ctrl+C always end the run; the
// wind-down stops the run's hosts, waits (bounded) for native commands still on workers
// and releases the run's workspace leases before the outcome is decided.
// run_script_task blocks the calling thread until the run has ended; any number of runs
// may go on at once on different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_registry.h"
#include "common/json.h"
#include "common/result.h"
#include "common/state_registry.h"

namespace qv {

// Receives one run event text exactly as the script wrote it.
using RunEventSink = std::function<Status(const std::string& event)>;
// Terminal input: nothing pending, one text, or a failure. Must answer at once.
using RunInputSource = std::function<Result<std::optional<std::string>>()>;

// The provider of the saved preferences bound to a key given on the command line.
struct ProviderKeyBinding {
  std::string provider_id;
  std::string key;
};

// What a run gets from the subsystems outside the script host; the program fills this
// once at start. A member left empty means the subsystem is not part of this build.
struct ScriptRunServices {
  // The native command catalogue (register_all_commands).
  const CommandRegistry* commands = nullptr;
  // The key-value store folder below the data directory, created when missing.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& app_data_root)>
      kv_store_dir;
  // One stored value, or nullopt when the key has none.
  std::function<Result<std::optional<std::string>>(const std::filesystem::path& store_dir,
                                                   const std::string& key)>
      read_kv_value;
  // Adds the run's own states (workspace state for `task_workspace`, lease state, store
  // location) to `states` and answers the wind-down step that releases the run's
  // workspace leases.
  struct Preparation {
    std::optional<std::filesystem::path> task_workspace;  // canonical
    std::filesystem::path app_data_root;
    std::optional<std::filesystem::path> store_dir;
  };
  std::function<Result<std::function<Status()>>(const Preparation& prep, StateRegistry& states)>
      add_run_states;
  // The core agent bundle; empty means the embedded one.
  std::string_view agent_bundle;
};

struct ScriptRunRequest {
  // Evaluated last; its completion value must be a promise of a JSON text.
  std::string driver_script;
  std::chrono::nanoseconds timeout{std::chrono::seconds(1800)};
  // An absolute folder path, when the run works on a workspace.
  std::optional<std::string> task_workspace;
  std::filesystem::path app_data_root;
  // Set by Ctrl+C; the run only reads it.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  RunEventSink event_sink;      // empty: no sink
  RunInputSource input_source;  // empty: no terminal input
  std::optional<std::string> provider_key_override;
  bool allow_write = false;
  bool sandbox_available = false;
  // A cancelled script gets 2 s to clean up, and clean-up commands stay admitted.
  bool cancel_grace = false;
  std::shared_ptr<const ScriptRunServices> services;
};

// What tests learn about a finished run beyond its outcome.
struct ScriptRunDiagnostics {
  // Script objects still alive after the host released everything it held, just
  // before the runtime was freed; anything but 0 is a leak of the host.
  size_t objects_left = 0;
  // Whether native commands were still running when the drain gave up.
  bool drain_timed_out = false;
};

Result<Json> run_script_task(ScriptRunRequest request, ScriptRunDiagnostics* diagnostics = nullptr);

}  // namespace qv
