// The registry lock: the folder D/.lockdir, holding the file `pid` with the holder's
// process id, exists exactly while a process holds the lock (or after a holder crashed).
// The folder is made complete beside D and renamed into place, so no reader ever sees it
// without its pid; a folder left by a crashed holder is cleared by the next locker.
// Processes of this program also hold flock(2) on D itself while they hold the folder:
// the kernel drops it when a holder dies, so clearing a crashed holder's folder can never
// remove the folder of a live holder that took over in the meantime.
// Thread-safe; one lock object per holder. Taking the lock may wait about two seconds.
#pragma once

#include <filesystem>
#include <utility>

#include "common/result.h"
#include "platform/fd.h"

namespace qv {

class LeaseRegistryLock {
 public:
  LeaseRegistryLock(LeaseRegistryLock&& other) noexcept
      : dir_(std::move(other.dir_)),
        dir_fd_(std::move(other.dir_fd_)),
        held_(std::exchange(other.held_, false)) {}
  LeaseRegistryLock& operator=(LeaseRegistryLock&&) = delete;
  // Releases the lock (unlock_lease_registry).
  ~LeaseRegistryLock();

 private:
  friend Result<LeaseRegistryLock> lock_lease_registry(const std::filesystem::path& dir);
  friend void unlock_lease_registry(LeaseRegistryLock& lock);
  LeaseRegistryLock(std::filesystem::path dir, UniqueFd dir_fd)
      : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)) {}

  std::filesystem::path dir_;
  UniqueFd dir_fd_;  // holds the flock; invalid once released
  bool held_ = true;
};

// Takes the lock of the registry folder D (which must exist). Fails with
// "工作区锁注册表繁忙，请稍后重试" after 80 attempts about 25 ms apart, and with
// "工作区锁失败：" + the system's text when the folder cannot be made at all.
Result<LeaseRegistryLock> lock_lease_registry(const std::filesystem::path& dir);

// Removes the lock folder and drops the flock; failures are ignored (a folder left
// behind names this process and is cleared as stale once it ends). Idempotent.
void unlock_lease_registry(LeaseRegistryLock& lock);

}  // namespace qv
