// The event loop of one interpreter thread: a timer heap on the monotonic clock, a
// completion queue that worker threads post to, woken through an eventfd, and the file
// descriptors of the run's own transfers. The loop sleeps in ppoll until a completion, a
// watched descriptor, the next timer or the caller's limit; it never spins. Everything but post() runs on the interpreter thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "platform/fd.h"

namespace qv::script {

using Clock = std::chrono::steady_clock;

// The thread-safe half: workers post closures that the loop runs on its own thread.
// Posts after close() are dropped, so a worker that outlives its run is harmless.
class CompletionQueue {
 public:
  CompletionQueue();
  void post(std::function<void()> fn);
  void close();
  std::deque<std::function<void()>> take();
  int fd() const { return event_.get(); }
  void clear_wake();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
  UniqueFd event_;
};

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();

  const std::shared_ptr<CompletionQueue>& queue() const { return queue_; }

  uint64_t add_timer(Clock::time_point due, std::function<void()> fn);
  void cancel_timer(uint64_t id);
  size_t timer_count() const { return timers_.size(); }

  // Calls `fn` with the poll events whenever `fd` is ready for `events` (one watch per
  // descriptor; watching again replaces it).
  void watch_fd(int fd, short events, std::function<void(short)> fn);
  void unwatch_fd(int fd);

  // Runs posted completions, ready descriptors and due timers; answers whether anything ran.
  bool run_ready();
  // Sleeps until a completion arrives, the next timer is due, or `limit` passes.
  void wait(std::optional<Clock::time_point> limit);

 private:
  struct Due {
    Clock::time_point at;
    uint64_t id;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : id > o.id; }
  };
  std::shared_ptr<CompletionQueue> queue_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> heap_;
  std::map<uint64_t, std::function<void()>> timers_;
  struct Watch {
    short events;
    std::function<void(short)> fn;
  };
  std::map<int, Watch> watches_;
  uint64_t next_id_ = 0;
};

}  // namespace qv::script
