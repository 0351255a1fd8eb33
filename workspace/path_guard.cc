#include "workspace/path_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "common/path_components.h"
#include "common/sys_error.h"
#include "workspace/canonical_path.h"
#include "common/text.h"

namespace qv {

namespace {

constexpr const char* kClimbsAboveRoot = "路径不能越过根目录";
constexpr const char* kOutsideRead = "拒绝访问工作区外的路径";
constexpr const char* kOutsideWrite = "拒绝写入工作区外的路径";
// The kernel's limit on links followed in one resolution.
constexpr int kMaxLinks = 40;

std::deque<std::string> split(std::string_view path) {
  auto names = path_components(path);
  return std::deque<std::string>(names.begin(), names.end());
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string assemble(bool absolute, const std::vector<std::string>& names) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

std::string parent_of(const std::string& canonical) {
  size_t slash = canonical.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return canonical.substr(0, slash);
}

// Where a create at `lexical` (absolute, normalised) would land: every existing component
// is resolved on disk, links included (also dangling ones, whose target is where a create
// through them writes), and the missing rest is appended. Answers the canonical nearest
// existing ancestor and the missing components after it.
struct CreateTarget {
  std::string existing;
  std::vector<std::string> missing;
};

Result<CreateTarget> resolve_for_create(const std::string& lexical) {
  std::deque<std::string> pending = split(lexical);
  std::string current = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      current = parent_of(current);  // `current` holds no links, so this is the real parent
      continue;
    }
    std::string next = join_path(current, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing, or unreadable for another reason: a create would start here.
      CreateTarget t{current, {name}};
      // A ".." among the missing names (only a link's text can bring one) cancels the
      // name before it; one that would climb back into the existing part cannot be
      // decided without the folders that do not exist yet, so it is refused.
      for (auto& rest : pending) {
        if (rest == ".") continue;
        if (rest == "..") {
          if (t.missing.empty()) return fail(kOutsideWrite);
          t.missing.pop_back();
          continue;
        }
        t.missing.push_back(std::move(rest));
      }
      return t;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(with_system_error("无法访问目标路径", ELOOP));
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return fail(with_system_error("无法访问目标路径", errno));
      target.resize(static_cast<size_t>(n));
      if (is_absolute(target)) current.assign(1, '/');
      auto parts = split(target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    current = next;
    if (!S_ISDIR(st.st_mode)) {
      // A file with names below it: the create will fail, but nowhere outside.
      return CreateTarget{current, std::vector<std::string>(pending.begin(), pending.end())};
    }
  }
  return CreateTarget{current, {}};
}

}  // namespace

Result<std::string> normalize_workspace_path(const std::string& path) {
  std::vector<std::string> names;
  for (auto& name : split(path)) {
    if (name == ".") continue;
    if (name == "..") {
      if (names.empty()) return fail(kClimbsAboveRoot);
      names.pop_back();
      continue;
    }
    names.push_back(std::move(name));
  }
  return assemble(is_absolute(path), names);
}

Result<std::string> join_path_lexically(const std::string& root, const std::string& path) {
  if (trim_white_space(path).empty()) return fail("路径不能为空");
  // The kernel would see the text only up to a NUL, not the text checked here.
  if (path.find('\0') != std::string::npos) return fail("路径不能包含空字符");
  std::string candidate;
  if (is_absolute(path)) {
    candidate = path;
  } else if (is_absolute(root)) {
    // Joined onto an absolute root, ".." removes the name before it and stops at "/",
    // so a relative path that climbs too far is simply outside the workspace.
    std::vector<std::string> names;
    for (auto& name : split(root)) names.push_back(std::move(name));
    for (auto& name : split(path)) {
      if (name == ".") continue;
      if (name == "..") {
        if (!names.empty() && names.back() != "..") names.pop_back();
        continue;
      }
      names.push_back(std::move(name));
    }
    candidate = assemble(true, names);
  } else {
    candidate = join_path(root, path);
  }
  auto normal_candidate = normalize_workspace_path(candidate);
  if (!normal_candidate) return normal_candidate;
  auto normal_root = normalize_workspace_path(root);
  if (!normal_root) return normal_root;
  auto rest = path_relative_to(*normal_root, *normal_candidate);
  if (!rest) return fail(kOutsideRead);
  return join_path(root, *rest);
}

Result<std::string> resolve_path_in_workspace(const std::string& root, const std::string& path) {
  auto lexical = join_path_lexically(root, path);
  if (!lexical) return lexical;
  auto canonical = canonicalize_path(*lexical);
  if (!canonical) return fail("路径不存在或无法访问：" + canonical.error());
  if (!path_lies_within(*canonical, root)) return fail(kOutsideRead);
  return canonical;
}

Result<std::string> resolve_workspace_relative_path(const std::string& root,
                                                    const std::string& path) {
  auto lexical = join_path_lexically(root, path);
  if (!lexical) return lexical;
  struct stat st {};
  if (::stat(lexical->c_str(), &st) == 0) {
    auto canonical = canonicalize_path(*lexical);
    if (!canonical) return fail("无法访问目标路径：" + canonical.error());
    if (!path_lies_within(*canonical, root)) return fail(kOutsideWrite);
    return canonical;
  }
  std::string absolute = *lexical;
  if (!is_absolute(absolute)) {
    auto cwd = canonicalize_path(".");
    if (!cwd) return fail("无法确定目标父目录");
    absolute = join_path(*cwd, absolute);
  }
  auto target = resolve_for_create(absolute);
  if (!target) return fail(target.error());
  if (!path_lies_within(target->existing, root)) return fail(kOutsideWrite);
  std::string out = target->existing;
  for (const auto& name : target->missing) out = join_path(out, name);
  return out;
}

Result<std::string> resolve_workspace_file(const WorkspaceState& state,
                                           const std::optional<std::string>& workspace_path,
                                           const std::string& path) {
  auto root = resolve_task_workspace(state, workspace_path);
  if (!root) return root;
  return resolve_path_in_workspace(*root, path);
}

Result<std::string> resolve_workspace_target_path(
    const WorkspaceState& state, const std::optional<std::string>& workspace_path,
    const std::string& path) {
  auto root = resolve_task_workspace(state, workspace_path);
  if (!root) return root;
  return resolve_workspace_relative_path(*root, path);
}

}  // namespace qv
