// Guarded<T>: a value behind its own mutex that becomes unusable once a holder failed
// (threw) while holding it, because the value may then be half-changed. Callers turn
// "unusable" into the fixed message that names the state, instead of going on.
// Thread-safe; copies of a shared_ptr<Guarded<T>> all see the same value.
#pragma once

#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) under the lock. Answers false, without running fn, when an earlier holder
  // failed; an exception from fn marks the value unusable and propagates.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace qv
