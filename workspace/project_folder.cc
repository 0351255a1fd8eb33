/*
 * Creates a new project folder inside a projects folder under the user's Documents folder and
 * answers the workspace information of the result. The Documents folder is found from HOME and the
 * XDG user-dirs file, and the name is checked against the rules first. The projects folder is made
 * if absent and must canonicalize inside Documents. It is then opened as a descriptor beneath
 * Documents, and candidate names are created relative to that descriptor. The first name that
 * mkdirat can create wins, trying the bare name and then numbered variants.
 */
#include "workspace/project_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/safe_open.h"
#include "workspace/canonical_path.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {

// Once this many candidate names all exist, creation fails instead of trying further.
constexpr int kMaxCandidates = 1000;

// An unset variable reads as empty, which the callers reject the same way as a relative value.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a shell-quoted string that is
// either "$HOME/…" or an absolute path.
std::optional<std::string> documents_from_user_dirs(const std::string& file,
                                                    const std::string& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    // Only lines whose first non-blank text is the key count, and 18 is the length of
    // "XDG_DOCUMENTS_DIR=". A value that does not open with a double quote is skipped.
    if (start == std::string::npos || line.compare(start, 18, "XDG_DOCUMENTS_DIR=") != 0) continue;
    std::string raw = line.substr(start + 18);
    if (raw.size() < 2 || raw.front() != '"') continue;
    // A quote preceded by a backslash is escaped, so the search moves on to the next quote.
    size_t close = raw.find('"', 1);
    while (close != std::string::npos && raw[close - 1] == '\\') close = raw.find('"', close + 1);
    if (close == std::string::npos) continue;
    std::string value;
    for (size_t i = 1; i < close; ++i) {
      if (raw[i] == '\\' && i + 1 < close) ++i;
      value += raw[i];
    }
    // $HOME expands only as the whole value or before a slash. "$HOME/Docs" becomes home +
    // "/Docs", while "$HOMEX" stays literal and, not starting with '/', is dropped.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      value = home + value.substr(5);
    }
    if (!value.empty() && value.front() == '/') found = value;  // the last entry counts
  }
  return found;
}

}  // namespace

Result<std::string> locate_documents_folder() {
  const std::string home = env_text("HOME");
  // A relative or empty HOME is refused, because every path derived from it must be absolute.
  if (home.empty() || home.front() != '/') return fail("未设置用户主目录 (HOME)");
  std::string config = env_text("XDG_CONFIG_HOME");
  // An unset or relative XDG_CONFIG_HOME falls back to ~/.config.
  if (config.empty() || config.front() != '/') config = home + "/.config";
  // The user-dirs entry is used only if it yields an absolute path. Otherwise $HOME/Documents is
  // answered without checking that it exists; the caller's canonicalization fails on a missing
  // folder.
  if (auto docs = documents_from_user_dirs(config + "/user-dirs.dirs", home)) return *docs;
  return home + "/Documents";
}

Status check_project_name(const std::string& name) {
  if (name.empty()) return fail("项目名称不能为空");
  // Length is counted by utf8_count rather than in bytes, so the test's 48 three-byte characters
  // pass.
  if (utf8_count(name) > kProjectNameChars) return fail("项目名称不能超过 48 个字符");
  std::u32string chars;
  // utf8_decode advances pos past each decoded character, so this loop ends exactly at the end of
  // the name.
  for (size_t pos = 0; pos < name.size();) chars.push_back(utf8_decode(name, pos));
  for (char32_t c : chars) {
    // C0 controls, DEL and the C1 range are refused, so U+0085, encoded as C2 85, fails here.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return fail("项目名称不能包含控制字符");
  }
  for (char32_t c : chars) {
    if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) {
      return fail("项目名称不能包含 < > : \" / \\ | ? * 字符");
    }
  }
  // chars cannot be empty here, because an empty name was refused first, so front and back are
  // valid.
  if (chars.front() == U' ' || chars.front() == U'.' || chars.back() == U'.' ||
      chars.back() == U' ') {
    return fail("项目名称不能以点或空格开头或结尾");
  }
  // Reserved names are matched on the part before the first dot, folded to lower case in ASCII:
  // aux.txt gives aux and nul.tar.gz gives nul.
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const char* const reserved[] = {"con", "prn", "aux", "nul"};
  bool is_reserved = std::find(std::begin(reserved), std::end(reserved), stem) != std::end(reserved);
  // com and lpt followed by exactly one digit from 1 to 9 are reserved, while com0 and com10 are
  // not.
  if (stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) &&
      stem[3] >= '1' && stem[3] <= '9') {
    is_reserved = true;
  }
  if (is_reserved) return fail("项目名称不能使用 Windows 保留名");
  return {};
}

Result<OrderedJson> create_project_workspace(const std::string& name) {
  auto documents = locate_documents_folder();
  if (!documents) return fail("无法定位系统文档目录：" + documents.error());
  QV_TRY(check_project_name(name));

  auto docs = canonicalize_path(*documents);
  if (!docs) return fail("无法定位文档目录：" + docs.error());
  struct stat st {};
  if (::stat(docs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("文档目录不可用");

  const std::string projects_path = join_path(*docs, kProjectsFolderName);
  // An existing entry is accepted only if it is a directory. stat follows links, so a link to a
  // directory passes here, and the containment check after canonicalizing is what catches one
  // leading elsewhere.
  if (::mkdir(projects_path.c_str(), 0777) != 0) {
    int err = errno;
    if (err != EEXIST) return fail(with_system_error("无法创建项目根目录", err));
    if (::stat(projects_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(projects_path + " 已存在且不是目录");
    }
  }
  auto projects = canonicalize_path(projects_path);
  if (!projects) return fail("无法定位项目根目录：" + projects.error());
  if (!path_lies_within(*projects, *docs)) return fail("拒绝在文档目录之外创建项目");

  // The projects folder is opened beneath the Documents folder, so a swap of it for a
  // link after the check above cannot move the new folder elsewhere.
  auto docs_dir = open_root_dir(*docs);
  if (!docs_dir.ok()) return fail(with_system_error("无法创建项目目录", docs_dir.error));
  auto rel = path_relative_to(*docs, *projects);
  // An empty relative path means the projects folder is Documents itself, which is then opened as
  // ".".
  auto projects_dir = open_dir_beneath(docs_dir.fd.get(), rel->empty() ? "." : *rel);
  if (!projects_dir.ok()) return fail(with_system_error("无法创建项目目录", projects_dir.error));

  std::string created;
  for (int n = 1; n <= kMaxCandidates && created.empty(); ++n) {
    std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
    // Creating the folder is what claims the name: EEXIST means it is taken, and any other error
    // ends the whole operation.
    if (::mkdirat(projects_dir.fd.get(), candidate.c_str(), 0777) == 0) {
      created = candidate;
    } else if (errno != EEXIST) {
      return fail(with_system_error("无法创建项目目录", errno));
    }
  }
  if (created.empty()) return fail("同名项目过多，无法创建 " + name);

  auto folder = canonicalize_path(join_path(*projects, created));
  if (!folder) return fail("无法定位项目目录：" + folder.error());
  // The canonical result must be a direct child of the canonical projects folder. Comparing the
  // parent string catches a candidate that canonicalizes somewhere else.
  size_t slash = folder->rfind('/');
  if (slash == std::string::npos || folder->substr(0, slash) != *projects) {
    return fail("拒绝创建越出项目根目录的路径");
  }
  return build_workspace_info(*folder);
}

}  // namespace qv
