// The command sandbox: shell commands confined so that they write only beneath their own
// working folder (and /dev/null and a private temporary folder of the run), cannot raise
// privilege, cannot signal, trace or type into the user's other programs; reading and the
// network stay open. `CommandSandboxState` is the switch that sends shell commands here.
// A machine that cannot confine says so and the command is refused: a sandboxed command
// never falls back to an unconfined run.
// Thread-safe: sandboxed runs are serialised by one process-wide lock (one at a time per
// process, as the switch check of command_sandbox_set_enabled); the switch is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tools/process/shell_runner.h"

namespace qv {

inline constexpr size_t kSandboxOutputCap = 262144;
inline constexpr const char kSandboxCapabilityNote[] =
    "沙箱限制命令写入工作区之外的位置，并阻止权限提升；不隔离网络访问，不阻止读取用户可读文件。";

// The switch; off until the desktop start (apply_command_sandbox_default) or
// command_sandbox_set_enabled turns it on. Read without a lock at each exec_command.
struct CommandSandboxState {
  std::atomic<bool> enabled{false};
};

struct SandboxProbe {
  bool available = false;
  // The capability note (with what an older kernel lacks) when available, else why not.
  std::string reason;
};

// Whether confined commands can run on this machine.
SandboxProbe probe_command_sandbox();

// The desktop start: sets the switch to the probe's availability and writes
// "[quelvarin] 命令沙箱默认状态：已开启" (or "不可用，已关闭") and a line feed to `err`.
void apply_command_sandbox_default(CommandSandboxState& state, std::ostream& err);

// One confined run, already validated and resolved by run_shell_command.
struct SandboxLaunch {
  std::filesystem::path dir;
  std::string cmd;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  uint64_t timeout_secs = kDefaultCommandTimeoutSecs;
  // Both present when the run tracks workspace changes.
  std::optional<std::filesystem::path> workspace_root;
  std::optional<WorkspaceScan> before;
  WorkspaceScanner scanner;
  CancelFlag cancel;
};

// Runs the command confined. Launch failures are the call's failure; what happens to a
// launched command (time-out, stop, pump trouble, a silent failure) is in the output.
Result<CommandOutput> spawn_sandboxed(const SandboxLaunch& launch);

// `command_sandbox_status`: available, reason, enabled, capability_note, failure_policy.
OrderedJson command_sandbox_status(const CommandSandboxState& state);

// `command_sandbox_set_enabled`: enabled, applied, reason. Turning it on first checks the
// current workspace and that its folder can be confined; a failed check leaves the
// switch as it was.
OrderedJson command_sandbox_set_enabled(CommandSandboxState& state, const TaskWorkspace* workspace,
                                        bool enabled);

}  // namespace qv
