// Project instructions: the rule files that a workspace's users keep for coding agents.
// The workspace-wide files sit at the root; scoped files sit in the folders between the
// root and a target path. Answers are arrays of {path, content} records; contents are
// cut to a character budget and read only as far as the budget needs.
// Thread-safe; nothing is cached.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "workspace/workspace_state.h"

namespace qv {

inline constexpr size_t kWorkspaceInstructionChars = 24000;
inline constexpr size_t kScopedInstructionChars = 12000;
inline constexpr size_t kScopedInstructionBudget = 48000;

Result<OrderedJson> read_project_instructions(const WorkspaceState& state,
                                              const std::optional<std::string>& workspace_path);

Result<OrderedJson> read_scoped_project_instructions(
    const WorkspaceState& state, const std::string& target_path,
    const std::optional<std::string>& workspace_path);

}  // namespace qv
