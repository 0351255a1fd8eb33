// Guarded<T>: a value behind its own mutex that becomes unusable once a holder failed
// (threw) while holding it, because the value may then be half-changed. Callers turn
// "unusable" into the fixed message that names the state, instead of going on.
// Thread-safe; copies of a shared_ptr<Guarded<T>> all see the same value.
#pragma once

#include <utility>

#include "common/poisonable_mutex.h"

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
    auto guard = mutex_.lock();
    if (!guard) return false;
    std::forward<F>(fn)(value_);
    return true;
  }

 private:
  PoisonableMutex mutex_;
  T value_;
};

}  // namespace qv
