/*
 * Reads the rule files that a task workspace keeps for agents: a fixed list at the root, and a
 * shorter list in each folder from the root's first subfolder down to a target. Both readers
 * resolve the task workspace first, stat each candidate before resolving and reading it, and
 * collect {path, content} records in list order. The scoped reader walks the target's relative
 * path one component at a time, skips files already seen by canonical path, fails on any rule file
 * whose canonical path leaves the canonical root, and spends one character budget across every
 * file it returns.
 */
#include "workspace/instructions.h"

#include <sys/stat.h>

#include <set>

#include "common/utf8.h"
#include "workspace/bounded_text.h"
#include "workspace/canonical_path.h"
#include "workspace/path_guard.h"

namespace qv {

namespace {

// The order here is the order of the answer, whatever order the files were written in.
constexpr const char* kWorkspaceFiles[] = {"AGENTS.md", "CLAUDE.md", "GEMINI.md",
                                           ".github/copilot-instructions.md",
                                           ".quelvarin/rules.md"};
// The same names without the .github file, which is looked for only at the root.
constexpr const char* kScopedFiles[] = {"AGENTS.md", "CLAUDE.md", "GEMINI.md",
                                        ".quelvarin/rules.md"};

// stat follows links, so a link to a regular file counts; a folder with a rule file's name does
// not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OrderedJson instruction_file(const std::string& path, std::string content) {
  OrderedJson file;
  file["path"] = path;
  file["content"] = std::move(content);
  return file;
}

}  // namespace

Result<OrderedJson> read_project_instructions(const WorkspaceState& state,
                                              const std::optional<std::string>& workspace_path) {
  auto root = resolve_task_workspace(state, workspace_path);
  if (!root) return fail(root.error());
  OrderedJson files = OrderedJson::array();
  for (const char* name : kWorkspaceFiles) {
    // A missing name is skipped, but a name that exists and then fails to resolve or read fails
    // the whole call.
    if (!is_regular_file(join_path(*root, name))) continue;
    auto path = resolve_workspace_file(state, workspace_path, name);
    if (!path) return fail(path.error());
    auto text = read_text_beneath(*root, *path, kWorkspaceInstructionChars);
    if (!text) return fail(std::string("无法读取 ") + name + ": " + text.error());
    files.push_back(instruction_file(name, std::move(*text)));
  }
  return files;
}

Result<OrderedJson> read_scoped_project_instructions(
    const WorkspaceState& state, const std::string& target_path,
    const std::optional<std::string>& workspace_path) {
  auto root = resolve_task_workspace(state, workspace_path);
  if (!root) return fail(root.error());
  auto target = resolve_workspace_relative_path(*root, target_path);
  if (!target) return fail(target.error());

  // A target that is not an existing folder, whether a file or a path not yet made, starts from
  // its parent: "/w/src/new/file.ts" gives "/w/src/new", and "/a" gives "/".
  std::string start = *target;
  if (!is_directory(start)) {
    size_t slash = start.rfind('/');
    if (slash == std::string::npos || start == "/") return fail("目标路径没有父目录");
    start = slash == 0 ? "/" : start.substr(0, slash);
  }
  auto rel = path_relative_to(*root, start);
  if (!rel) return fail("目标目录不在任务工作区内");

  // If the root cannot be canonicalized, its text is used as is for the containment check and the
  // read.
  auto canonical_root_result = canonicalize_path(*root);
  const std::string canonical_root = canonical_root_result ? *canonical_root_result : *root;
  size_t budget = kScopedInstructionBudget;
  std::set<std::string> seen;
  OrderedJson files = OrderedJson::array();
  std::string folder_rel;
  size_t i = 0;
  // For rel "src/app" this visits "src" and then "src/app"; the root folder itself is never
  // visited, and an empty rel visits nothing.
  while (i < rel->size()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    folder_rel = rel->substr(0, j);
    i = j + 1;
    const std::string folder = join_path(*root, folder_rel);
    for (const char* name : kScopedFiles) {
      const std::string candidate = join_path(folder, name);
      if (!is_regular_file(candidate)) continue;
      auto canonical = canonicalize_path(candidate);
      if (!canonical) return fail("无法访问作用域规则 " + candidate + "：" + canonical.error());
      // Checked for every rule file that exists, also once the budget is spent: a link
      // out of the workspace is an error in the workspace, not something to skip.
      if (!path_lies_within(*canonical, canonical_root)) {
        return fail("拒绝读取工作区外的作用域规则：" + candidate);
      }
      // A second name for an already read file, such as a link, is skipped; once the budget is 0,
      // later files are checked but not read.
      if (!seen.insert(*canonical).second || budget == 0) continue;
      auto text =
          read_text_beneath(canonical_root, *canonical, std::min(budget, kScopedInstructionChars));
      if (!text) return fail("无法读取作用域规则 " + candidate + "：" + text.error());
      // From the budget test: three 12000-character files leave 12000, a 9000 one leaves 3000, the
      // next file is cut to 3000 and leaves 0; min keeps the subtraction from wrapping.
      budget -= std::min(budget, utf8_count(*text));
      // The shown path comes from the candidate, not its canonical target, so a linked file
      // appears under the link's name.
      auto shown = path_relative_to(*root, candidate);
      if (!shown) return fail("作用域规则不在任务工作区内");
      files.push_back(instruction_file(*shown, std::move(*text)));
    }
  }
  return files;
}

}  // namespace qv
