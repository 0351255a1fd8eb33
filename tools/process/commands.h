// The process commands of the native command surface: `exec_command` and
// `cancel_command` for the desktop, and the argument reader that the script runtime's
// command host shares with them.
#pragma once

#include <optional>
#include <string>

#include "common/command_registry.h"
#include "common/json.h"
#include "common/result.h"
#include "tools/process/shell_runner.h"

namespace qv {

inline constexpr size_t kMaxCommandArgs = 4096;
inline constexpr size_t kMaxCommandEnv = 256;

struct ExecCommandArgs {
  ShellCommandRequest request;
  std::optional<std::string> command_id;
};

// Reads `cmd`, `args`, `cwd`, `timeoutSecs`, `env`, `workspacePath`,
// `trackWorkspaceChanges` and `commandId`; other members are ignored. Any shape fault:
// "命令参数类型无效"; more than 4,096 arguments or 256 variables: "命令参数数量超过安全上限".
Result<ExecCommandArgs> read_exec_command_args(const Json& args);

// Registers `exec_command` and `cancel_command`. They use the CommandState, ResourceState
// and TaskWorkspace of the context's state registry.
void register_process_commands(CommandRegistry& registry);

}  // namespace qv
