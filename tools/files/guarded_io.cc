/*
 * Resolves a checked path against an open root descriptor and commits file contents through a
 * sibling temporary file. anchor and split_rel turn a canonical path into a root descriptor plus a
 * relative parent and leaf for the at-style calls. commit_file_at uses temp_file_name to create an
 * exclusive temporary file, fills and flushes it, and lets the caller veto before the rename. Only
 * then does it move the file onto the target name.
 */
#include "tools/files/guarded_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.h"
#include "platform/safe_open.h"

namespace qv::files {

Result<Anchored> anchor(const std::string& root, const std::string& resolved) {
  Anchored a;
  auto opened = open_root_dir(root);
  if (!opened.ok()) return fail(opened.error_text());
  a.root = std::move(opened.fd);
  // By the precondition, a resolved path no longer than the root is the root itself.
  if (resolved.size() <= root.size()) {
    a.rel = ".";
  } else {
    // Skips the root and its separator. For example, root "/ws" with "/ws/a/b" skips 4 and gives
    // "a/b", while root "/" with "/etc" skips only 1 and gives "etc".
    size_t skip = root == "/" ? 1 : root.size() + 1;
    a.rel = resolved.substr(skip);
  }
  return a;
}

std::pair<std::string, std::string> split_rel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  // For example, "a/b/c" splits into {"a/b", "c"} and "c" splits into {".", "c"}.
  if (slash == std::string_view::npos) return {".", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

std::string temp_file_name() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it is called again until all six are filled;
  // EINTR is retried.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  std::string name = ".tmp";
  // The size excludes the terminating NUL, so each byte maps into 62 symbols; for example, byte
  // 200 gives 200 % 62 = 14, which is 'O'.
  for (unsigned char b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name;
}

CommitResult commit_file_at(int dir_fd, const std::string& name, std::string_view data,
                            CommitMode mode,
                            const std::function<std::optional<std::string>()>& before_commit) {
  CommitResult result;
  auto failed = [&](CommitFailure::Stage stage, int err) {
    result.failure = CommitFailure{stage, system_error_text(err)};
    return result;
  };
  // Keeps the full mode bits of an existing regular file, looked up without following a link at
  // the name.
  std::optional<mode_t> keep_mode;
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    keep_mode = st.st_mode & 07777;
  UniqueFd fd;
  std::string tmp;
  // A clash with another writer's temporary name is retried with a new name.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = temp_file_name();
    // O_EXCL turns a name clash into EEXIST instead of opening another writer's file.
    fd.reset(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      0666));
    if (!fd && errno != EEXIST) return failed(CommitFailure::kTemp, errno);
  }
  if (!fd) return failed(CommitFailure::kTemp, EEXIST);
  auto abandon = [&](CommitFailure::Stage stage, int err) {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return failed(stage, err);
  };
  // Set explicitly, because the 0666 passed to openat is reduced by the umask.
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return abandon(CommitFailure::kTemp, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(CommitFailure::kTemp, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(CommitFailure::kTemp, errno);
  // release() hands the descriptor to close so UniqueFd does not close it a second time; a close
  // error still fails the commit.
  if (::close(fd.release()) != 0) return abandon(CommitFailure::kTemp, errno);
  if (before_commit) {
    // A veto removes the temporary file and returns with ok false and no failure set.
    if (auto veto = before_commit()) {
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      result.vetoed = std::move(veto);
      return result;
    }
  }
  int rc;
  if (mode == CommitMode::kCreateOnly) {
    rc = ::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without no-replace renames: a hard link refuses an existing name
      // just the same, then the temporary name goes.
      rc = ::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0);
      // After the link, both names refer to the new file, so dropping the temporary name finishes
      // the move.
      if (rc == 0) ::unlinkat(dir_fd, tmp.c_str(), 0);
    }
  } else {
    rc = ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str());
  }
  if (rc != 0) {
    // errno is saved before unlinkat can overwrite it.
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return failed(CommitFailure::kRename, err);
  }
  // The new content is in place; a failed folder flush only weakens crash durability.
  ::fsync(dir_fd);
  result.ok = true;
  return result;
}

}  // namespace qv::files
