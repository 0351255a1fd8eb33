// The basic file commands: read, write, list, delete, create, exists, cwd, environment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/safe_open.h"
#include "tools/files/fs_tools.h"
#include "tools/files/guarded_io.h"
#include "workspace/path_guard.h"

namespace qv {

using files::anchor;
using files::split_rel;

// Every command answers this three-key shape: data set and error null on success, the reverse on
// failure.
Json fs_success(Json data) {
  return Json{{"success", true}, {"data", std::move(data)}, {"error", nullptr}};
}

Json fs_failure(const std::string& message) {
  return Json{{"success", false}, {"data", nullptr}, {"error", message}};
}

namespace {

// Paths that are not valid UTF-8 are shown with replacement characters.
std::string path_text(const std::string& path) { return utf8_repair(path); }

}  // namespace

// The guard resolves the path; anchor then gives an open root and a path relative to it, and the
// file is opened beneath that root.
Json read_file(const WorkspaceState& state, const OptionalPath& workspace,
               const std::string& path) {
  auto resolved = resolve_workspace_file(state, workspace, path);
  if (!resolved) return fs_failure(resolved.error());
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  auto failed = [&](const std::string& reason) {
    return fs_failure("Failed to read file " + path_text(*resolved) + ": " + reason);
  };
  auto anchored = anchor(*root, *resolved);
  if (!anchored) return failed(anchored.error());
  auto opened = open_file_for_read(anchored->root.get(), anchored->rel);
  if (!opened.ok()) {
    // Both errors are reported with the same only-regular-files message as the fstat check below.
    if (opened.error == EISDIR || opened.error == EINVAL) return failed("只能读取普通文件");
    return failed(opened.error_text());
  }
  struct stat st;
  if (::fstat(opened.fd.get(), &st) != 0) return failed(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return failed("只能读取普通文件");
  // The stat size rejects a large file before reading; reading kReadFileLimit + 1 bytes then
  // catches one that grew meanwhile.
  if (static_cast<uint64_t>(st.st_size) > kReadFileLimit)
    return failed("文件超过 2 MiB 读取上限，请使用内容搜索定位相关片段");
  auto bytes = read_all_fd(opened.fd.get(), kReadFileLimit + 1);
  if (!bytes) return failed(bytes.error());
  if (bytes->size() > kReadFileLimit) return failed("读取期间文件增长并超过 2 MiB 上限");
  if (!utf8_is_valid(*bytes)) return failed("文件不是有效 UTF-8 文本");
  return fs_success(std::move(*bytes));
}

// Resolves the target, anchors it beneath the root, makes sure its parent folder exists, and
// replaces the entry through commit_file_at.
Json write_file(const WorkspaceState& state, const OptionalPath& workspace,
                const std::string& path, std::string_view content) {
  auto resolved = resolve_workspace_target_path(state, workspace, path);
  if (!resolved) return fs_failure(resolved.error());
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  auto write_failed = [&](const std::string& reason) {
    return fs_failure("Failed to write file " + path_text(*resolved) + ": " + reason);
  };
  auto anchored = anchor(*root, *resolved);
  if (!anchored) return write_failed(anchored.error());
  // "." is the workspace root itself, which cannot be written as a file.
  if (anchored->rel == ".") return write_failed(system_error_text(EISDIR));
  auto [parent, name] = split_rel(anchored->rel);
  SafeOpenResult dir = open_dir_beneath(anchored->root.get(), parent);
  // Only a missing parent is created; any other open error falls through to the failure below.
  if (!dir.ok() && dir.error == ENOENT) {
    dir = make_dirs_beneath(anchored->root.get(), parent);
    if (!dir.ok()) return fs_failure("Failed to create parent dir: " + dir.error_text());
  }
  if (!dir.ok()) return write_failed(dir.error_text());
  // A folder of that name would otherwise be replaced by nothing sensible: refuse it.
  struct stat st;
  // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link to a folder is not refused here.
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return write_failed(system_error_text(EISDIR));
  // The new content goes to a temporary file first, so a failure part-way (a full disk)
  // leaves the old file whole.
  auto committed = files::commit_file_at(dir.fd.get(), name, content, files::CommitMode::kReplace);
  // With no failure detail the reason is empty.
  if (!committed.ok) return write_failed(committed.failure ? committed.failure->system_text : "");
  return fs_success(nullptr);
}

Json list_dir(const WorkspaceState& state, const OptionalPath& workspace,
              const std::string& path) {
  auto resolved = resolve_workspace_file(state, workspace, path);
  if (!resolved) return fs_failure(resolved.error());
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  const std::string shown = path_text(*resolved);
  struct stat st;
  // stat follows links, so a link to a folder lists that folder; the listing itself still goes
  // through the anchored open.
  if (::stat(resolved->c_str(), &st) != 0) return fs_failure("Path does not exist: " + shown);
  if (!S_ISDIR(st.st_mode)) return fs_failure("Path is not a directory: " + shown);
  auto anchored = anchor(*root, *resolved);
  if (!anchored) return fs_failure("Failed to read directory " + shown + ": " + anchored.error());
  auto opened = open_dir_beneath(anchored->root.get(), anchored->rel);
  if (!opened.ok())
    return fs_failure("Failed to read directory " + shown + ": " + opened.error_text());
  // The descriptor passes to the DIR stream, and closedir later closes it; if fdopendir fails it
  // is closed here instead.
  int fd = opened.fd.release();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fs_failure("Failed to read directory " + shown + ": " + system_error_text(err));
  }
  Json entries = Json::array();
  for (;;) {
    // errno is cleared so a null from readdir can be told apart as end of folder or error. An
    // error is logged, and the entries read so far are still returned as success.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) std::cerr << "Error reading directory entry: " << system_error_text(errno) << "\n";
      break;
    }
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    // The listing itself carries no sizes here, so each entry's own status is read
    // without following links.
    struct stat es;
    bool have = ::fstatat(::dirfd(dir), d->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0;
    Json entry;
    entry["name"] = utf8_repair(name);
    // At the root "/" the name is joined without doubling the slash.
    entry["path"] = path_text(*resolved == "/" ? "/" + std::string(name)
                                                : *resolved + "/" + std::string(name));
    // When fstatat fails, the entry falls back on d_type for is_dir and reports size 0 and
    // modified null.
    entry["is_dir"] = have ? S_ISDIR(es.st_mode) : d->d_type == DT_DIR;
    entry["size"] = have ? static_cast<uint64_t>(es.st_size) : 0;
    // A negative modification time is reported as null.
    if (have && es.st_mtim.tv_sec >= 0) entry["modified"] = static_cast<uint64_t>(es.st_mtim.tv_sec);
    else entry["modified"] = nullptr;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return fs_success(std::move(entries));
}

// Deletes the entry itself. For example, with root /w and path a/link, only /w/a is resolved and
// link is removed there, not its target.
Json delete_file(const WorkspaceState& state, const OptionalPath& workspace,
                 const std::string& path) {
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  // Only the folder holding the entry is resolved, so a link is removed itself rather
  // than the file it points to.
  auto lexical = join_path_lexically(*root, path);
  if (!lexical) return fs_failure(lexical.error());
  // The root itself is refused with the EISDIR text.
  if (*lexical == *root) return fs_failure("Failed to delete file " + path_text(*root) + ": " +
                                           system_error_text(EISDIR));
  size_t slash = lexical->rfind('/');
  // A slash at index 0 means the parent is "/".
  std::string parent_lex = slash == 0 ? "/" : lexical->substr(0, slash);
  std::string name = lexical->substr(slash + 1);
  auto parent = resolve_path_in_workspace(*root, parent_lex);
  if (!parent) return fs_failure(parent.error());
  std::string target = *parent == "/" ? "/" + name : *parent + "/" + name;
  const std::string shown = path_text(target);
  auto anchored = anchor(*root, *parent);
  if (!anchored) return fs_failure("Failed to delete file " + shown + ": " + anchored.error());
  auto dir = open_dir_beneath(anchored->root.get(), anchored->rel);
  // Any failure to open the parent folder is reported as a missing file.
  if (!dir.ok()) return fs_failure("File does not exist: " + shown);
  struct stat st;
  // A dangling link still passes, since the entry, not its target, is checked.
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fs_failure("File does not exist: " + shown);
  // With flags 0 and no AT_REMOVEDIR, a folder cannot be removed here and fails with the system
  // text.
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0)
    return fs_failure("Failed to delete file " + shown + ": " + system_error_text(errno));
  return fs_success(nullptr);
}

Json create_dir(const WorkspaceState& state, const OptionalPath& workspace,
                const std::string& path) {
  auto resolved = resolve_workspace_target_path(state, workspace, path);
  if (!resolved) return fs_failure(resolved.error());
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  auto failed = [&](const std::string& reason) {
    return fs_failure("Failed to create directory " + path_text(*resolved) + ": " + reason);
  };
  auto anchored = anchor(*root, *resolved);
  if (!anchored) return failed(anchored.error());
  // Creates the relative path's folders beneath the anchored root.
  auto made = make_dirs_beneath(anchored->root.get(), anchored->rel);
  if (!made.ok()) return failed(made.error_text());
  return fs_success(nullptr);
}

Json path_exists(const WorkspaceState& state, const OptionalPath& workspace,
                 const std::string& path) {
  auto resolved = resolve_workspace_target_path(state, workspace, path);
  if (!resolved) return fs_failure(resolved.error());
  struct stat st;
  // Answers success with true or false. Any stat failure reads as false, including a dangling link
  // since stat follows links; only a path the resolver refuses is a failure.
  return fs_success(::stat(resolved->c_str(), &st) == 0);
}

// Answers the task workspace root, not the process's working folder.
Json get_cwd(const WorkspaceState& state, const OptionalPath& workspace) {
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  return fs_success(path_text(*root));
}

// The architecture comes from compile-time macros; the other fields are fixed.
Json get_runtime_environment() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return Json{{"architecture", arch},
              {"command_arguments", "structured_argv"},
              {"os", "linux"},
              {"path_separator", "/"},
              {"shell_assumed", false}};
}

}  // namespace qv
