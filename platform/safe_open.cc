#include "platform/safe_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "common/sys_error.h"
#include "platform/files.h"
#include "platform/safe_open_internal.h"

namespace qv {

namespace {

using safe_open_internal::Engine;

// The kernel's own limit on links followed in one resolution.
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when a rename or mount raced the resolution; a few retries
// normally succeed, after that the walk (which holds every directory it passed) decides.
constexpr int kOpenat2Retries = 8;

SafeOpenResult failure(int err) {
  SafeOpenResult r;
  r.error = err;
  return r;
}

SafeOpenResult success(int fd) {
  SafeOpenResult r;
  r.fd.reset(fd);
  return r;
}

std::atomic<int> g_openat2_state{0};  // 0 unknown, 1 works, -1 missing

SafeOpenResult via_openat2(int root_fd, const std::string& rel, int flags, mode_t mode,
                           bool* unavailable) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  *unavailable = false;
  for (int attempt = 0; attempt < kOpenat2Retries; ++attempt) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return success(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == E2BIG) {
      *unavailable = true;
      return failure(ENOSYS);
    }
    return failure(errno);
  }
  *unavailable = true;  // persistent EAGAIN: let the walk decide this one
  return failure(EAGAIN);
}

std::deque<std::string> split_components(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool on_proc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Resolves like RESOLVE_BENEATH|RESOLVE_NO_MAGICLINKS, one component at a time. Every
// folder passed is held open, so ".." returns to the folder actually passed (never to
// a parent reached through a path that changed meanwhile), and each link is read
// through the descriptor of the link itself.
SafeOpenResult via_walk(int root_fd, std::string_view rel, int flags, mode_t mode) {
  if (!rel.empty() && rel.front() == '/') return failure(EXDEV);
  std::deque<std::string> pending = split_components(rel);
  bool must_be_dir = !rel.empty() && rel.back() == '/';
  std::vector<UniqueFd> passed;  // folders below the root, innermost last
  int links = 0;
  auto current = [&]() { return passed.empty() ? root_fd : passed.back().get(); };

  // Splices the link opened as `link_fd` into the components still to resolve.
  auto follow = [&](int link_fd, bool was_last) -> int {
    if (++links > kMaxLinks) return ELOOP;
    if (on_proc(current())) return ELOOP;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return ENOENT;
    if (target.front() == '/') return EXDEV;
    if (was_last && target.back() == '/') must_be_dir = true;
    auto parts = split_components(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return 0;
  };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (passed.empty()) return failure(EXDEV);
      passed.pop_back();
      continue;
    }
    const bool last = pending.empty();
    if (!last) {
      UniqueFd fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return failure(errno);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return failure(errno);
      if (S_ISLNK(st.st_mode)) {
        if (int err = follow(fd.get(), false)) return failure(err);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return failure(ENOTDIR);
      passed.push_back(std::move(fd));
      continue;
    }
    int final_flags = flags | O_NOFOLLOW | O_CLOEXEC | (must_be_dir ? O_DIRECTORY : 0);
    UniqueFd fd(::openat(current(), name.c_str(), final_flags, mode));
    // A trailing "/" asks for the folder a link names, so it is followed even then.
    const bool caller_nofollow = (flags & O_NOFOLLOW) != 0 && !must_be_dir;
    const bool exclusive_create = (flags & O_CREAT) && (flags & O_EXCL);
    if (fd) {
      // O_PATH|O_NOFOLLOW opens a link itself; follow it unless the caller asked not to.
      if ((flags & O_PATH) && !caller_nofollow) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failure(errno);
        if (S_ISLNK(st.st_mode)) {
          if (int err = follow(fd.get(), true)) return failure(err);
          continue;
        }
      }
      return success(fd.release());
    }
    // A last link refuses O_NOFOLLOW with ELOOP (ENOTDIR with O_DIRECTORY): look at what
    // is there and follow it when it is a link the caller lets us follow.
    int err = errno;
    if ((err != ELOOP && err != ENOTDIR) || caller_nofollow || exclusive_create) {
      return failure(err);
    }
    UniqueFd link(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link) return failure(err);
    struct stat st {};
    if (::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return failure(err);
    if (int e = follow(link.get(), true)) return failure(e);
  }
  // The path ended in "." or ".." (or a link to such): the target is a folder passed.
  if (flags & O_CREAT) return failure(EISDIR);
  int fd = ::openat(current(), ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return failure(errno);
  return success(fd);
}

}  // namespace

namespace safe_open_internal {

bool openat2_available() {
  int state = g_openat2_state.load(std::memory_order_relaxed);
  if (state != 0) return state > 0;
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool unavailable = false;
  auto r = via_openat2(root.get(), ".", O_PATH | O_DIRECTORY, 0, &unavailable);
  bool works = r.ok() && !unavailable;
  g_openat2_state.store(works ? 1 : -1, std::memory_order_relaxed);
  return works;
}

SafeOpenResult open_beneath_with(Engine engine, int root_fd, std::string_view rel, int flags,
                                 mode_t mode) {
  if (rel.empty()) return failure(ENOENT);
  // A NUL would cut the text the kernel sees short of the text that was checked.
  if (rel.find('\0') != std::string_view::npos) return failure(EINVAL);
  if (engine == Engine::kWalk || (engine == Engine::kAuto && !openat2_available())) {
    return via_walk(root_fd, rel, flags, mode);
  }
  bool unavailable = false;
  auto r = via_openat2(root_fd, std::string(rel), flags, mode, &unavailable);
  if (!unavailable) return r;
  if (r.error == ENOSYS) g_openat2_state.store(-1, std::memory_order_relaxed);
  return via_walk(root_fd, rel, flags, mode);
}

}  // namespace safe_open_internal

std::string SafeOpenResult::error_text() const { return system_error_text(error); }

SafeOpenResult open_root_dir(const std::string& path) {
  if (path.find('\0') != std::string::npos) return failure(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  return success(fd);
}

SafeOpenResult open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode) {
  return safe_open_internal::open_beneath_with(Engine::kAuto, root_fd, rel, flags, mode);
}

namespace {

// Keeps `r` only when it names a regular file.
SafeOpenResult require_regular(SafeOpenResult r) {
  if (!r.ok()) return r;
  struct stat st {};
  if (::fstat(r.fd.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return failure(EINVAL);
  return r;
}

// Splits "a/b/c" into "a/b" and "c"; the parent of a bare name is ".".
std::pair<std::string, std::string> split_parent(std::string_view rel) {
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(rel)};
  std::string parent(rel.substr(0, slash));
  if (parent.empty()) parent = "/";
  return {parent, std::string(rel.substr(slash + 1))};
}

}  // namespace

SafeOpenResult open_file_for_read(int root_fd, std::string_view rel) {
  auto r = require_regular(open_beneath(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!r.ok()) return r;
  // Regular files ignore O_NONBLOCK, but clear it so callers see a plain descriptor.
  int fl = ::fcntl(r.fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(r.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return r;
}

SafeOpenResult open_dir_beneath(int root_fd, std::string_view rel) {
  return open_beneath(root_fd, rel, O_RDONLY | O_DIRECTORY);
}

SafeOpenResult make_dirs_beneath(int root_fd, std::string_view rel, mode_t mode) {
  if (!rel.empty() && rel.front() == '/') return failure(EXDEV);
  SafeOpenResult current = open_beneath(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!current.ok()) return current;
  std::string prefix;
  for (const std::string& name : split_components(rel)) {
    prefix += prefix.empty() ? name : "/" + name;
    auto next = open_beneath(root_fd, prefix, O_RDONLY | O_DIRECTORY);
    if (!next.ok() && next.error == ENOENT && name != "." && name != "..") {
      // The parent is `current`, itself opened beneath the root; mkdirat never follows
      // a link in the last component, and the reopen below checks the result again.
      if (::mkdirat(current.fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return failure(errno);
      }
      next = open_beneath(root_fd, prefix, O_RDONLY | O_DIRECTORY);
    }
    if (!next.ok()) return next;
    current = std::move(next);
  }
  return current;
}

SafeOpenResult open_file_for_write(int root_fd, std::string_view rel,
                                   const WriteOpenOptions& options) {
  if (options.create_parents) {
    auto [parent, name] = split_parent(rel);
    if (parent != ".") {
      auto dir = make_dirs_beneath(root_fd, parent);
      if (!dir.ok()) return dir;
    }
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (options.exclusive) flags |= O_EXCL;
  auto r = require_regular(open_beneath(root_fd, rel, flags, options.mode));
  if (!r.ok()) return r;
  if (options.truncate && ::ftruncate(r.fd.get(), 0) != 0) return failure(errno);
  int fl = ::fcntl(r.fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(r.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return r;
}

Status replace_file_beneath(int root_fd, std::string_view rel, std::string_view data,
                            mode_t mode, bool create_parents) {
  auto [parent, name] = split_parent(rel);
  const std::string label(rel);
  if (name.empty() || name == "." || name == "..") return fail(with_system_error(label, EISDIR));
  SafeOpenResult dir = create_parents && parent != "."
                           ? make_dirs_beneath(root_fd, parent)
                           : open_dir_beneath(root_fd, parent);
  if (!dir.ok()) return fail(with_system_error(label, dir.error));
  auto written = write_file_atomic_at(dir.fd.get(), name, data, mode);
  if (!written.ok()) {
    // write_file_atomic_at names the file alone; say which file beneath the root it was.
    const std::string& msg = written.error();
    return fail(label + msg.substr(std::min(msg.size(), name.size())));
  }
  return {};
}

}  // namespace qv
