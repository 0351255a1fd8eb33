// `search_files`, `list_directory_files` and `glob_search`: files by name and place,
// over the index walker. They answer arrays of FileEntry, or fail as a command.
#include <sys/stat.h>
#include <wctype.h>
#include <locale.h>

#include <algorithm>

#include "common/utf8.h"
#include "index/walker.h"
#include "tools/files/fs_tools.h"
#include "workspace/path_guard.h"

namespace qv {

namespace {

// Unicode lower-casing, one scalar value at a time (the C.UTF-8 locale's mapping).
std::string lower_unicode(std::string_view text) {
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++pos;
      continue;
    }
    char32_t cp = utf8_decode(text, pos);
    if (utf8) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    utf8_append(out, cp);
  }
  return out;
}

// A FileEntry from a fresh status query that follows links; none when it fails.
std::optional<Json> file_entry(const std::string& path, std::string_view rel,
                               std::string_view name) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Json{{"path", utf8_repair(path)},
              {"relative_path", utf8_repair(rel)},
              {"file_name", utf8_is_valid(name) ? std::string(name) : std::string()},
              {"is_dir", S_ISDIR(st.st_mode)},
              {"size", static_cast<uint64_t>(st.st_size)}};
}

Result<std::string> workspace_base(const WorkspaceState& state, const OptionalPath& workspace) {
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fail(root.error());
  struct stat st;
  if (::stat(root->c_str(), &st) != 0) return fail("工作区路径不存在: " + utf8_repair(*root));
  return *root;
}

}  // namespace

Result<Json> search_workspace_files(const WorkspaceState& state, const OptionalPath& workspace,
                                    const std::string& query,
                                    std::optional<uint64_t> max_results) {
  auto base = workspace_base(state, workspace);
  if (!base) return fail(base.error());
  const uint64_t limit = max_results.value_or(50);
  const std::string needle = lower_unicode(query);
  std::vector<Json> found;
  walk_workspace(*base, [&](const WalkEntry* e, const std::string*) {
    if (found.size() >= limit) return false;
    if (!e) return true;  // walk errors are skipped without a trace
    std::string rel = utf8_repair(e->rel);
    // Top-level hidden entries (and all inside top-level hidden folders) stay out,
    // except the root's .gitignore.
    if (!rel.empty() && rel.front() == '.' && rel != ".gitignore") return true;
    std::string name = utf8_is_valid(e->name) ? std::string(e->name) : std::string();
    if (lower_unicode(rel).find(needle) == std::string::npos &&
        lower_unicode(name).find(needle) == std::string::npos)
      return true;
    if (auto entry = file_entry(e->path, e->rel, e->name)) found.push_back(std::move(*entry));
    return true;
  });
  std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
    return a["file_name"].get_ref<const std::string&>().size() <
           b["file_name"].get_ref<const std::string&>().size();
  });
  Json out = Json::array();
  for (auto& e : found) out.push_back(std::move(e));
  return out;
}

Result<Json> list_directory_files(const WorkspaceState& state, const OptionalPath& workspace,
                                  const std::string& dir_path) {
  auto resolved = resolve_workspace_file(state, workspace, dir_path);
  if (!resolved) return fail(resolved.error());
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) return fail("目录不存在: " + utf8_repair(*resolved));
  if (!S_ISDIR(st.st_mode)) return fail("不是目录: " + utf8_repair(*resolved));
  Json out = Json::array();
  walk_workspace(*resolved, [&](const WalkEntry* e, const std::string*) {
    if (!e || e->depth == 0) return true;
    if (auto entry = file_entry(e->path, e->rel, e->name)) out.push_back(std::move(*entry));
    return true;
  });
  return out;
}

Result<Json> glob_search(const WorkspaceState& state, const OptionalPath& workspace,
                         const std::string& pattern) {
  auto base = workspace_base(state, workspace);
  if (!base) return fail(base.error());
  // Only two features of the pattern count: "**" anywhere makes it recursive, and the
  // text from its last dot is a suffix the path must end with.
  const bool recursive = pattern.find("**") != std::string::npos;
  size_t dot = pattern.rfind('.');
  const std::string suffix = dot == std::string::npos ? std::string() : pattern.substr(dot);
  Json out = Json::array();
  walk_workspace(*base, [&](const WalkEntry* e, const std::string*) {
    if (!e) return true;
    if (!recursive && (e->depth == 0 || e->rel.find('/') != std::string_view::npos)) return true;
    struct stat st;
    if (::stat(e->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (!suffix.empty() && (e->path.size() < suffix.size() ||
                            e->path.compare(e->path.size() - suffix.size(), suffix.size(),
                                            suffix) != 0))
      return true;
    if (auto entry = file_entry(e->path, e->rel, e->name)) out.push_back(std::move(*entry));
    return true;
  });
  return out;
}

}  // namespace qv
