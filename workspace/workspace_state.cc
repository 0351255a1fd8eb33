/*
 * Keeps two shared, separately guarded values, the current root and the set of authorized folders,
 * and builds the workspace commands on top of them. Folder arguments go through
 * open_workspace_dir, which canonicalises the path and requires a directory; the canonical text is
 * what gets stored and looked up. Each command answers a record from build_workspace_info, which
 * names the folder and asks git for its branch through a time-bounded child process. A guard whose
 * with call returns false yields one of two fixed messages instead of a value.
 */
#include "workspace/workspace_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "workspace/bounded_run.h"
#include "workspace/canonical_path.h"
#include "common/text.h"

namespace qv {

namespace {

constexpr const char* kStateUnusable = "工作区状态不可用";
constexpr const char* kAuthorizationUnusable = "工作区授权状态不可用";
// A branch query that hangs (a network file system, a stuck hook) must not hold the
// command; the branch is then simply unknown.
constexpr std::chrono::milliseconds kGitBranchLimit{10000};

// Answers nothing when git cannot start, exceeds the limit or exits non-zero, as in a repository
// with no commit yet. Otherwise the output is made valid UTF-8 and trimmed, so "main" plus a
// newline gives main.
std::optional<std::string> current_git_branch(const std::string& folder) {
  auto run = workspace_internal::run_bounded({"git", "rev-parse", "--abbrev-ref", "HEAD"}, folder,
                                             kGitBranchLimit);
  if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
  std::string text = utf8_repair(run.output);
  return std::string(trim_white_space(text));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Resumes the search after the inserted text, so a replacement that contains from is not matched
  // again.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// The authorized set starts with the root, so the start folder passes as a named task workspace
// without an authorize call.
WorkspaceState::WorkspaceState(const std::string& root)
    : root_(std::make_shared<Guarded<std::string>>(root)),
      authorized_(std::make_shared<Guarded<std::set<std::string>>>(std::set<std::string>{root})) {}

Result<std::string> WorkspaceState::current_root() const {
  std::string copy;
  if (!root_->with([&](std::string& r) { copy = r; })) return fail(kStateUnusable);
  return copy;
}

Status WorkspaceState::set_root(const std::string& root) const {
  if (!root_->with([&](std::string& r) { r = root; })) return fail(kStateUnusable);
  return {};
}

// Matching is by exact text, so callers must pass the canonical form; a trailing slash or a link
// path would not match.
Result<bool> WorkspaceState::is_authorized(const std::string& canonical) const {
  bool found = false;
  if (!authorized_->with([&](std::set<std::string>& s) { found = s.count(canonical) > 0; })) {
    return fail(kAuthorizationUnusable);
  }
  return found;
}

Status WorkspaceState::authorize(const std::string& canonical) const {
  if (!authorized_->with([&](std::set<std::string>& s) { s.insert(canonical); })) {
    return fail(kAuthorizationUnusable);
  }
  return {};
}

// The throw escapes with and is caught here, which leaves the guard unusable, so later root calls
// report kStateUnusable.
void WorkspaceState::poison_root_for_testing() const {
  try {
    root_->with([](std::string&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
}

void WorkspaceState::poison_authorized_for_testing() const {
  try {
    authorized_->with([](std::set<std::string>&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
}

WorkspaceState new_workspace_state(const std::string& root) {
  auto canonical = canonicalize_path(root);
  // A root that cannot be canonicalised is kept as given: the state must exist even
  // when the start folder is gone, and every later path check still runs against it.
  return WorkspaceState(canonical ? *canonical : root);
}

Result<std::string> current_workspace_root(const WorkspaceState& state) {
  return state.current_root();
}

// stat follows links and is given the canonical text, so a link to a folder is accepted and its
// target path is returned.
Result<std::string> open_workspace_dir(const std::string& path) {
  auto canonical = canonicalize_path(path);
  if (!canonical) return fail("无法打开任务工作区：" + canonical.error());
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("任务工作区必须是一个目录");
  }
  return canonical;
}

// Text of only white space counts as absent and falls back to the root. A named folder is
// canonicalised before the lookup, so a link to an authorized folder also passes.
Result<std::string> resolve_task_workspace(const WorkspaceState& state,
                                           const std::optional<std::string>& workspace_path) {
  if (workspace_path) {
    std::string trimmed(trim_white_space(*workspace_path));
    if (!trimmed.empty()) {
      auto dir = open_workspace_dir(trimmed);
      if (!dir) return dir;
      auto known = state.is_authorized(*dir);
      if (!known) return fail(known.error());
      if (!*known) return fail("任务工作区尚未由用户授权");
      return dir;
    }
  }
  return state.current_root();
}

Result<std::string> authorize_workspace_root(const WorkspaceState& state,
                                             const std::string& path) {
  auto dir = open_workspace_dir(path);
  if (!dir) return dir;
  QV_TRY(state.authorize(*dir));
  return dir;
}

// The name is the last component after trailing slashes are removed. For / the loop keeps one
// slash, rfind finds it at 0, and last is empty, so the name stays workspace; invalid UTF-8 falls
// back the same way. stat also accepts a .git file.
OrderedJson build_workspace_info(const std::string& folder) {
  std::string name = "workspace";
  std::string_view trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!last.empty() && last != "." && last != ".." && utf8_is_valid(last)) name = std::string(last);

  struct stat st {};
  const bool has_git = ::stat(join_path(folder, ".git").c_str(), &st) == 0;
  OrderedJson info;
  info["path"] = utf8_repair(folder);
  info["name"] = name;
  info["branch"] = nullptr;
  if (has_git) {
    if (auto branch = current_git_branch(folder)) info["branch"] = *branch;
  }
  info["has_git"] = has_git;
  return info;
}

Result<OrderedJson> get_workspace_info(const WorkspaceState& state) {
  auto root = state.current_root();
  if (!root) return fail(root.error());
  return build_workspace_info(*root);
}

// A failed open is reworded to the plain workspace prefix. After both updates, the record is read
// back through the root guard.
Result<OrderedJson> set_workspace_root(const WorkspaceState& state, const std::string& path) {
  auto dir = open_workspace_dir(path);
  if (!dir) {
    std::string message = dir.error();
    replace_all(message, "无法打开任务工作区", "无法打开工作区");
    return fail(message);
  }
  QV_TRY(state.set_root(*dir));
  // The root stays changed when the authorization below fails: the two values have
  // separate locks and are never held together.
  QV_TRY(state.authorize(*dir));
  return get_workspace_info(state);
}

Result<OrderedJson> authorize_workspace(const WorkspaceState& state, const std::string& path) {
  auto dir = authorize_workspace_root(state, path);
  if (!dir) return fail(dir.error());
  return build_workspace_info(*dir);
}

}  // namespace qv
