// run_shell_command: runs one command of the agent or the user to completion inside the
// task workspace: a time-out, at most 1 MiB kept per output stream while the pipes are
// drained to their end, a stop request honoured within 50 ms, and everything the command
// started killed when it ends. Blocks the calling thread for the whole command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tools/process/agent_job.h"
#include "tools/process/command_state.h"
#include "tools/process/task_workspace.h"

namespace qv {

inline constexpr size_t kCommandOutputCap = 1048576;
inline constexpr uint64_t kDefaultCommandTimeoutSecs = 120;
inline constexpr uint64_t kMaxCommandTimeoutSecs = 600;
inline constexpr size_t kMaxWorkspaceChangePaths = 64;

// One scan of the workspace's files: relative path -> content fingerprint, and why the
// scan is incomplete when it is.
struct WorkspaceScan {
  std::map<std::string, std::string> files;
  std::optional<std::string> reason;
};
using WorkspaceScanner =
    std::function<WorkspaceScan(const std::filesystem::path& root, const CancelFlag& cancel)>;

// The scanner of changed files, provided by the git subsystem when it is linked in.
void set_workspace_change_scanner(WorkspaceScanner scanner);

struct WorkspaceChanges {
  std::vector<std::string> paths;
  uint64_t total = 0;
  bool complete = true;
  std::optional<std::string> reason;
};

struct CommandOutput {
  bool success = false;
  bool cancelled = false;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> exit_code;
  std::optional<WorkspaceChanges> workspace_changes;
};

struct ShellCommandRequest {
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<uint64_t> timeout_secs;
  std::optional<std::string> workspace_path;
  bool track_workspace_changes = false;
  bool sandbox = false;
};

// Everything the runner uses besides the request.
struct ShellRunContext {
  const TaskWorkspace* workspace = nullptr;
  ResourceState* resources = nullptr;
  CancelFlag cancel;
  // Empty: the scanner set by set_workspace_change_scanner.
  WorkspaceScanner scanner;
};

Result<CommandOutput> run_shell_command(const ShellCommandRequest& request,
                                        const ShellRunContext& context);

// The JSON of a CommandOutput: success, cancelled, stdout, stderr, exit_code and, when
// present, workspace_changes, in this order.
OrderedJson command_result_json(const CommandOutput& output);

// Program and arguments: with no arguments the command text goes to /bin/sh -c; else
// the text names the program (a bare name is looked up in PATH, a relative path is taken
// against this program's folder) and the arguments are passed as they are.
std::pair<std::string, std::vector<std::string>> find_program_on_path(
    const std::string& cmd, const std::vector<std::string>& args);

// 1 to 64 bytes of upper-case ASCII letters, digits and "_".
bool is_valid_env_name(std::string_view name);

// `timeoutSecs` absent: 120; 0 becomes 1; above 600 becomes 600.
uint64_t effective_timeout_secs(std::optional<uint64_t> requested);

// The changed paths between two scans (sorted, at most 64 kept, total before the cut).
WorkspaceChanges finish_workspace_changes(const WorkspaceScan& before, const WorkspaceScan& after);

}  // namespace qv
