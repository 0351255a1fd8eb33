/*
 * Provides whole-file I/O helpers on raw descriptors. write_file_atomic_at writes into a uniquely
 * named hidden temporary file in the target folder, flushes and closes it, then renames it over
 * the target and flushes the folder. Any failure before the rename removes the temporary file.
 * write_file_atomic only opens the parent folder and delegates. Reads and fingerprints loop over
 * 64 KiB chunks and retry EINTR.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "common/sha256.h"
#include "common/sys_error.h"
#include "platform/fd.h"

namespace qv {

bool write_all_fd(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// With a limit of 100000, the reads ask for 65536 bytes and then 34464. The loop then stops at the
// limit without reading anything further.
Result<std::string> read_all_fd(int fd, std::optional<size_t> limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit) {
      if (out.size() >= *limit) break;
      want = std::min(want, *limit - out.size());
    }
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The error text is built from the path and the errno left by open.
  if (!fd) return fail(with_system_error(path.string(), errno));
  auto data = read_all_fd(fd.get());
  if (!data) return fail(path.string() + "：" + data.error());
  return data;
}

namespace {

// The name starts with a dot and combines the pid, a process-wide counter and 24 random bits, so
// concurrent writers rarely collide. O_EXCL turns any collision into a failure rather than a
// shared file.
std::string temp_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return "." + std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rng() & 0xFFFFFF);
}

}  // namespace

Status write_file_atomic_at(int dirfd, std::string_view name, std::string_view data,
                            mode_t mode) {
  const std::string tmp = temp_name(name);
  UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       mode));
  if (!fd) return fail(with_system_error(std::string(name), errno));
  // Closes the descriptor before unlinking the temporary file, so a failed write leaves no stray
  // file behind.
  auto abandon = [&](int err) {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(with_system_error(std::string(name), err));
  };
  if (!write_all_fd(fd.get(), data)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // release() hands the descriptor over to close, so UniqueFd does not close it a second time. A
  // close error can report a deferred write failure.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(with_system_error(std::string(name), err));
  }
  // Both names are in the same folder, so the rename replaces the target in one step.
  if (::renameat(dirfd, tmp.c_str(), dirfd, std::string(name).c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(with_system_error(std::string(name), err));
  }
  // The new content is in place; a failed folder flush only weakens crash durability.
  ::fsync(dirfd);
  return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(with_system_error(path.string(), errno));
  return write_file_atomic_at(dir.get(), path.filename().string(), data, mode);
}

Result<std::string> file_fingerprint(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A file that does not exist yields the fixed missing marker instead of an error.
    if (errno == ENOENT) return std::string(kMissingFingerprint);
    return fail(with_system_error(path.string(), errno));
  }
  Sha256Stream digest;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(with_system_error(path.string(), errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return "sha256:" + digest.finish_hex();
}

Status sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(with_system_error(dir.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(with_system_error(dir.string(), errno));
  return {};
}

}  // namespace qv
