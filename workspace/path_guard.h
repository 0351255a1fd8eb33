// The workspace path guard: turns a caller's path argument into a path that lies inside
// the task workspace, or refuses it with one message. A lexical check on the texts comes
// first (no file-system access), then the path is resolved on disk and checked again.
// Paths that must exist are resolved as a whole; paths that may not exist yet (writes,
// new folders) are resolved through their nearest existing ancestor, following every link
// on the way, so a dangling link cannot point a later create outside the root.
//
// The answer is only a check at one moment: whoever opens the path afterwards opens it
// with the guarded opens of platform/safe_open.h, relative to the root, so a component
// swapped for a link in between cannot lead outside either.
// Stateless and reentrant.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "workspace/workspace_state.h"

namespace qv {

// Lexical normalisation: drops "." and empty components, applies ".."; fails with
// "路径不能越过根目录" when a ".." would climb above "/" (or above the start of a
// relative path).
Result<std::string> normalize_workspace_path(const std::string& path);

// The lexical check: `root` followed by the normalised remainder of `path`. Fails with
// "路径不能为空", "路径不能包含空字符", "路径不能越过根目录" or "拒绝访问工作区外的路径".
Result<std::string> join_path_lexically(const std::string& root, const std::string& path);

// For paths that must exist: the canonical path. Adds "路径不存在或无法访问：…" and
// "拒绝访问工作区外的路径" for a canonical path outside the root.
Result<std::string> resolve_path_in_workspace(const std::string& root, const std::string& path);

// For paths that may not exist: the canonical path when the target exists; otherwise the
// canonical nearest existing ancestor followed by the missing components. Refuses with
// "拒绝写入工作区外的路径" when that ancestor (or a link's target) is outside the root.
Result<std::string> resolve_workspace_relative_path(const std::string& root,
                                                    const std::string& path);

// resolve_task_workspace, then resolve_path_in_workspace against that root.
Result<std::string> resolve_workspace_file(const WorkspaceState& state,
                                           const std::optional<std::string>& workspace_path,
                                           const std::string& path);

// resolve_task_workspace, then resolve_workspace_relative_path against that root.
Result<std::string> resolve_workspace_target_path(
    const WorkspaceState& state, const std::optional<std::string>& workspace_path,
    const std::string& path);

}  // namespace qv
