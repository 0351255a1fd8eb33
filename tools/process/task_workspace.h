// What the shell runner needs of a run's task workspace: the two resolutions of the
// workspace path guard. The workspace subsystem's state implements it; the runner never
// resolves a caller's path itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace qv {

class TaskWorkspace {
 public:
  virtual ~TaskWorkspace() = default;
  // The canonical root of the task workspace chosen by `workspacePath` (absent: current).
  virtual Result<std::filesystem::path> resolve_task_workspace(
      const std::optional<std::string>& workspace_path) const = 0;
  // The canonical path of an existing entry inside that workspace.
  virtual Result<std::filesystem::path> resolve_workspace_file(
      const std::optional<std::string>& workspace_path, const std::string& path) const = 0;
};

}  // namespace qv
