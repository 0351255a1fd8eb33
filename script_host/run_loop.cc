/*
 * Workers hand closures to the interpreter thread by appending under the mutex and then adding one
 * to the eventfd counter, which makes the descriptor readable. run_ready clears that counter, runs
 * the taken closures, then dispatches ready watches and due timers. Timers live in an id map plus
 * a min-heap; cancelling erases only the map entry, and the stale heap entry is skipped when it
 * reaches the top. wait polls the eventfd together with the watched descriptors, bounded by the
 * earlier of the caller's limit and the top timer.
 */
#include "script_host/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace qv::script {

CompletionQueue::CompletionQueue() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) throw std::runtime_error("eventfd failed");
}

void CompletionQueue::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    items_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  // EAGAIN only when the counter is saturated, which still means "readable".
  (void)!::write(event_.get(), &one, sizeof one);
}

void CompletionQueue::close() {
  std::deque<std::function<void()>> dropped;
  // Declared before the lock, so the dropped closures are destroyed after the mutex is released.
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  dropped.swap(items_);
}

std::deque<std::function<void()>> CompletionQueue::take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::deque<std::function<void()>> out;
  out.swap(items_);
  return out;
}

void CompletionQueue::clear_wake() {
  uint64_t value = 0;
  (void)!::read(event_.get(), &value, sizeof value);
}

RunLoop::RunLoop() : queue_(std::make_shared<CompletionQueue>()) {}

RunLoop::~RunLoop() { queue_->close(); }

uint64_t RunLoop::add_timer(Clock::time_point due, std::function<void()> fn) {
  // Ids start at 1; equal due times pop in id order, so those timers run in the order they were
  // added.
  uint64_t id = ++next_id_;
  timers_.emplace(id, std::move(fn));
  heap_.push(Due{due, id});
  return id;
}

void RunLoop::cancel_timer(uint64_t id) { timers_.erase(id); }

void RunLoop::watch_fd(int fd, short events, std::function<void(short)> fn) {
  watches_[fd] = Watch{events, std::move(fn)};
}

void RunLoop::unwatch_fd(int fd) { watches_.erase(fd); }

bool RunLoop::run_ready() {
  bool ran = false;
  // Clearing before taking matters: a post landing between the two keeps its item and re-arms the
  // counter, so the next wait still wakes.
  queue_->clear_wake();
  for (auto& fn : queue_->take()) {
    fn();
    ran = true;
  }
  if (!watches_.empty()) {
    std::vector<struct pollfd> fds;
    fds.reserve(watches_.size());
    for (const auto& [fd, w] : watches_) fds.push_back({fd, w.events, 0});
    struct timespec zero = {0, 0};
    if (::ppoll(fds.data(), fds.size(), &zero, nullptr) > 0) {
      for (const auto& p : fds) {
        if (!p.revents) continue;
        // A handler may unwatch any descriptor, so look each one up again.
        auto it = watches_.find(p.fd);
        if (it == watches_.end()) continue;
        // A copy, so a handler that unwatches its own descriptor does not destroy the function it
        // is running.
        auto fn = it->second.fn;
        fn(p.revents);
        ran = true;
      }
    }
  }
  auto now = Clock::now();
  while (!heap_.empty() && heap_.top().at <= now) {
    uint64_t id = heap_.top().id;
    heap_.pop();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled
    // Removed before the call, so the callback may add or cancel timers; one it adds that is
    // already due runs in this same pass.
    auto fn = std::move(it->second);
    timers_.erase(it);
    fn();
    ran = true;
  }
  // Drop cancelled entries at the top so the next wait is computed from a live timer.
  while (!heap_.empty() && !timers_.count(heap_.top().id)) heap_.pop();
  return ran;
}

void RunLoop::wait(std::optional<Clock::time_point> limit) {
  std::optional<Clock::time_point> until = limit;
  if (!heap_.empty() && (!until || heap_.top().at < *until)) until = heap_.top().at;
  std::vector<struct pollfd> fds;
  fds.reserve(watches_.size() + 1);
  fds.push_back({queue_->fd(), POLLIN, 0});
  for (const auto& [fd, w] : watches_) fds.push_back({fd, w.events, 0});
  // With neither a limit nor a timer, only a post or a watched descriptor ends the wait; EINTR
  // restarts it.
  if (!until) {
    while (::ppoll(fds.data(), fds.size(), nullptr, nullptr) < 0 && errno == EINTR) {
    }
    return;
  }
  auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // For example, 1.5 s left gives ns = 1500000000, split into {1, 500000000}.
  struct timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // An EINTR wake is harmless: the caller looks at everything again.
  (void)::ppoll(fds.data(), fds.size(), &ts, nullptr);
}

}  // namespace qv::script
