/*
 * Blocking work runs on detached threads of one shared pool, built on the first submit_blocking
 * call. Submitting appends to the deque under the mutex and wakes one worker, which takes the
 * oldest item under that same lock.
 */
#include "script_host/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qv::script {

namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> work;

  Pool() {
    for (int i = 0; i < kWorkerThreads; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock<std::mutex> lock(mu);
        ready.wait(lock, [&] { return !work.empty(); });
        next = std::move(work.front());
        work.pop_front();
      }
      // The item runs outside the lock, so a long command never stalls other workers or
      // submitters.
      next();
    }
  }
};

Pool& pool() {
  // Deliberately leaked: detached workers may still use it while the process exits.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void submit_blocking(std::function<void()> work) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.work.push_back(std::move(work));
  }
  p.ready.notify_one();
}

}  // namespace qv::script
