// PoisonableMutex: an in-process lock that remembers when a holder left by an exception.
// Shared state guarded by it may be half-changed after such an exit, so later callers
// get "unusable" (and report the state's fixed message) instead of going on with it.
// Thread-safe.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      // Leaving by an exception thrown while the lock was held poisons it.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mu_.unlock();
    }

   private:
    PoisonableMutex* owner_;
    int exceptions_;
  };

  // Blocks until the lock is free; nullopt (and the lock not held) when it is poisoned.
  std::optional<Guard> lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      return std::nullopt;
    }
    return std::optional<Guard>(std::in_place, *this);
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> hold(mu_);
    return poisoned_;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
};

}  // namespace qv
