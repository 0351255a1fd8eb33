// WorkspaceState: the current workspace root and the set of folders the user authorized
// as task workspaces. Every native command that takes an optional workspace argument
// resolves it here first: absent means the current root, a named one must be authorized.
// The desktop builds one for the application; each command-line run builds its own, so a
// run reaches only its own folder and what is authorized during the run.
// Thread-safe: copies share the two values, each behind its own lock; no operation holds
// both locks at once, and all file-system work happens outside them.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"

namespace qv {

class WorkspaceState {
 public:
  // `root` is used as given; new_workspace_state canonicalises first.
  explicit WorkspaceState(const std::string& root);

  // Copy of the current root. Fails with "工作区状态不可用".
  Result<std::string> current_root() const;
  // Replaces the current root. Fails with "工作区状态不可用".
  Status set_root(const std::string& root) const;
  // Fails with "工作区授权状态不可用".
  Result<bool> is_authorized(const std::string& canonical) const;
  Status authorize(const std::string& canonical) const;

  // Test seam: makes a lock unusable, as a holder that failed while holding it would.
  void poison_root_for_testing() const;
  void poison_authorized_for_testing() const;

 private:
  std::shared_ptr<Guarded<std::string>> root_;
  std::shared_ptr<Guarded<std::set<std::string>>> authorized_;
};

// Canonicalises `root` (kept exactly as given when that fails); never fails.
WorkspaceState new_workspace_state(const std::string& root);

Result<std::string> current_workspace_root(const WorkspaceState& state);

// Canonical folder for use as a workspace. Fails with "无法打开任务工作区：" + system text
// or "任务工作区必须是一个目录".
Result<std::string> open_workspace_dir(const std::string& path);

// The task workspace of a command: the current root when `workspace_path` is absent or
// blank, else that folder, which must be authorized ("任务工作区尚未由用户授权").
Result<std::string> resolve_task_workspace(const WorkspaceState& state,
                                           const std::optional<std::string>& workspace_path);

// Adds a folder to the authorized set and answers its canonical path.
Result<std::string> authorize_workspace_root(const WorkspaceState& state, const std::string& path);

// The `WorkspaceInfo` record: `path`, `name`, `branch`, `has_git`, in that order.
OrderedJson build_workspace_info(const std::string& folder);

// The bodies of the three workspace commands.
Result<OrderedJson> get_workspace_info(const WorkspaceState& state);
Result<OrderedJson> set_workspace_root(const WorkspaceState& state, const std::string& path);
Result<OrderedJson> authorize_workspace(const WorkspaceState& state, const std::string& path);

}  // namespace qv
