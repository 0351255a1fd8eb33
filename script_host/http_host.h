// HttpHost: the per-run state of the script host's HTTP client. The run driver stops it
// first when the script phase ends and then gives the requests still in flight a short
// window to finish. The fetch natives own the requests; they register a stop hook so a
// stop wakes every waiting transfer. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace qv::script {

class HttpHost {
 public:
  std::atomic<size_t> in_flight{0};
  std::atomic<bool> stopped{false};

  // Runs `hook` when the host stops (at once when it already has).
  void on_stop(std::function<void()> hook) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopped.load()) {
      lock.unlock();
      hook();
      return;
    }
    hooks_.push_back(std::move(hook));
  }

  void stop() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped.store(true);
      hooks.swap(hooks_);
    }
    for (auto& h : hooks) h();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> hooks_;
};

}  // namespace qv::script
