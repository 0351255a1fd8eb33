/*
 * Exercises PoisonableMutex in three ways. Four threads each take the lock 1000 times and must
 * count to exactly 4000 without poisoning it. Throwing while a guard is held poisons the mutex yet
 * releases it, so later lock calls return nullopt instead of blocking. A lock taken inside a
 * destructor during unwinding does not poison.
 */
#include "common/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(PoisonableMutex, NormalExitsKeepTheLockUsableAndExclusive) {
  PoisonableMutex mu;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // The guard lives until the end of each iteration, so the increment happens under the
        // lock.
        auto guard = mu.lock();
        ASSERT_TRUE(guard.has_value());
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_FALSE(mu.poisoned());
}

TEST(PoisonableMutex, AnExceptionWhileHeldPoisonsItButReleasesTheLock) {
  PoisonableMutex mu;
  EXPECT_THROW(
      {
        auto guard = mu.lock();
        throw std::runtime_error("half done");
      },
      std::runtime_error);
  EXPECT_TRUE(mu.poisoned());
  EXPECT_FALSE(mu.lock().has_value());
  EXPECT_FALSE(mu.lock().has_value());  // still refused, and not deadlocked
}

TEST(PoisonableMutex, TakingItDuringUnwindingOfAnotherExceptionIsNoPoison) {
  PoisonableMutex mu;
  struct UsesLockInDestructor {
    PoisonableMutex& mu;
    // The guard records uncaught_exceptions() at construction, which is already 1 during this
    // unwinding. Its destructor therefore sees no increase and does not poison.
    ~UsesLockInDestructor() { auto guard = mu.lock(); }
  };
  EXPECT_THROW(
      {
        UsesLockInDestructor user{mu};
        throw std::runtime_error("elsewhere");
      },
      std::runtime_error);
  EXPECT_FALSE(mu.poisoned());
}

}  // namespace
}  // namespace qv
