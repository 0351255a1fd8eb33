// A one-root TaskWorkspace for the unit tests and qv-probe: `workspacePath` must be
// absent or name the root, and a path must resolve (realpath) inside it. Programs use
// the workspace subsystem's state and guard instead.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "tools/process/task_workspace.h"

namespace qv::testing {

class SingleRootWorkspace : public TaskWorkspace {
 public:
  explicit SingleRootWorkspace(std::filesystem::path root)
      : root_(std::filesystem::weakly_canonical(root)) {}

  Result<std::filesystem::path> resolve_task_workspace(
      const std::optional<std::string>& workspace_path) const override {
    if (!workspace_path || workspace_path->empty()) return root_;
    std::error_code ec;
    auto p = std::filesystem::canonical(*workspace_path, ec);
    if (ec) return fail("无法打开任务工作区：" + ec.message());
    if (p != root_) return fail("任务工作区尚未由用户授权");
    return p;
  }

  Result<std::filesystem::path> resolve_workspace_file(
      const std::optional<std::string>& workspace_path, const std::string& path) const override {
    auto root = resolve_task_workspace(workspace_path);
    if (!root.ok()) return root;
    if (path.empty()) return fail("路径不能为空");
    std::filesystem::path joined =
        std::filesystem::path(path).is_absolute() ? std::filesystem::path(path) : *root / path;
    std::error_code ec;
    auto canon = std::filesystem::canonical(joined, ec);
    if (ec) return fail("路径不存在或无法访问：" + ec.message());
    auto rel = canon.lexically_relative(*root);
    if (rel.empty() || *rel.begin() == "..") return fail("拒绝访问工作区外的路径");
    return canon;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qv::testing
