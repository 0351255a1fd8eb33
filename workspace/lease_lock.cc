#include "workspace/lease_lock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/process_stat.h"
#include "workspace/lease_registry.h"

namespace qv {

namespace {

constexpr const char* kLockDirName = ".lockdir";
constexpr int kMaxAttempts = 80;
constexpr int kUnreadableGrace = 7;
constexpr auto kWait = std::chrono::milliseconds(25);

std::string lock_failure(int err) { return with_system_error("工作区锁失败", err); }

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Takes the folder out of the lock's name in one step, then deletes it. A folder that is
// half deleted would otherwise look like a holder that has not written its pid yet.
void remove_lock_folder(int dirfd, const std::filesystem::path& dir) {
  const std::string trash = std::string(kLockDirName) + "-old-" + unique_suffix();
  if (::renameat(dirfd, kLockDirName, dirfd, trash.c_str()) != 0) return;  // gone already
  std::error_code ec;
  std::filesystem::remove_all(dir / trash, ec);  // leftovers are harmless; ignored
}

Status write_small_file(int dirfd, const char* name, const std::string& text) {
  UniqueFd fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(lock_failure(errno));
  if (!write_all_fd(fd.get(), text) || ::fsync(fd.get()) != 0) return fail(lock_failure(errno));
  return {};
}

enum class Created { kYes, kExists };

// Builds the lock folder complete (pid inside, flushed) under a unique name beside it
// and renames it into place, refusing to replace a folder that exists.
Result<Created> create_lock_folder(int dirfd, const std::filesystem::path& dir) {
  std::string templ = (dir / (std::string(kLockDirName) + "-new-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return fail(lock_failure(errno));
  const std::filesystem::path temp = templ;
  const std::string temp_name = temp.filename().string();
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
  };
  {
    UniqueFd tfd(::openat(dirfd, temp_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!tfd) {
      int err = errno;
      discard();
      return fail(lock_failure(err));
    }
    const pid_t self = ::getpid();
    Status written = write_small_file(tfd.get(), "pid", std::to_string(self));
    if (written) {
      if (auto started = process_start_time(self)) {
        written = write_small_file(tfd.get(), "started", std::to_string(*started));
      }
    }
    if (written && ::fsync(tfd.get()) != 0) written = fail(lock_failure(errno));
    if (!written) {
      discard();
      return std::move(written).take_error();
    }
  }
  int rc = ::renameat2(dirfd, temp_name.c_str(), dirfd, kLockDirName, RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: a plain rename still refuses a non-empty
    // folder, and an empty .lockdir can only be a crashed remnant.
    rc = ::renameat(dirfd, temp_name.c_str(), dirfd, kLockDirName);
  }
  if (rc != 0) {
    int err = errno;
    discard();
    if (err == EEXIST || err == ENOTEMPTY) return Created::kExists;
    return fail(lock_failure(err));
  }
  ::fsync(dirfd);  // durability of the new entry only; the lock is held either way
  return Created::kYes;
}

// The text of a small file inside the lock folder, when it is readable UTF-8 text.
std::optional<std::string> read_lock_file(int dirfd, const std::string& name) {
  const std::string rel = std::string(kLockDirName) + "/" + name;
  UniqueFd fd(::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  auto text = read_all_fd(fd.get(), 256);
  if (!text || !utf8_is_valid(*text)) return std::nullopt;
  return *text;
}

std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal number with an optional leading "+" and nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != value || next > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    value = next;
  }
  return static_cast<T>(value);
}

}  // namespace

Result<LeaseRegistryLock> lock_lease_registry(const std::filesystem::path& dir) {
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd) return fail(lock_failure(errno));
  bool have_flock = false;
  bool flock_usable = true;
  int unreadable = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (flock_usable && !have_flock) {
      if (::flock(dirfd.get(), LOCK_EX | LOCK_NB) == 0) {
        have_flock = true;
      } else if (errno == EWOULDBLOCK || errno == EINTR) {
        std::this_thread::sleep_for(kWait);
        continue;
      } else {
        // No flock on this file system: the lock folder alone decides, as it always can.
        flock_usable = false;
      }
    }
    auto created = create_lock_folder(dirfd.get(), dir);
    if (!created) return std::move(created).take_error();
    if (*created == Created::kYes) return LeaseRegistryLock(dir, std::move(dirfd));

    // Someone's folder is in place: is its holder still there?
    auto pid_text = read_lock_file(dirfd.get(), "pid");
    if (!pid_text) {
      if (unreadable < kUnreadableGrace) {
        ++unreadable;
        std::this_thread::sleep_for(kWait);
      } else {
        remove_lock_folder(dirfd.get(), dir);
        unreadable = 0;
      }
      continue;
    }
    unreadable = 0;
    auto pid = parse_decimal<std::uint32_t>(*pid_text);
    std::optional<std::uint64_t> started;
    if (auto started_text = read_lock_file(dirfd.get(), "started")) {
      started = parse_decimal<std::uint64_t>(*started_text);
    }
    if (pid && is_process_alive(*pid, started)) {
      std::this_thread::sleep_for(kWait);
      continue;
    }
    remove_lock_folder(dirfd.get(), dir);
  }
  return fail("工作区锁注册表繁忙，请稍后重试");
}

void unlock_lease_registry(LeaseRegistryLock& lock) {
  if (!lock.held_) return;
  lock.held_ = false;
  if (lock.dir_fd_) remove_lock_folder(lock.dir_fd_.get(), lock.dir_);
  lock.dir_fd_.reset();  // drops the flock
}

LeaseRegistryLock::~LeaseRegistryLock() { unlock_lease_registry(*this); }

}  // namespace qv
