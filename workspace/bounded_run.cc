#include "workspace/bounded_run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/spawn.h"

namespace qv::workspace_internal {

BoundedRunResult run_bounded(const std::vector<std::string>& argv, const std::string& cwd,
                             std::chrono::milliseconds limit, size_t max_output) {
  BoundedRunResult result;
  SpawnOptions options;
  options.argv = argv;
  options.cwd = cwd;
  options.stdin_mode = StdioMode::kNull;
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kNull;
  auto child = spawn_child(options);
  if (!child) return result;
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool output_open = true;
  char buf[4096];
  // Reads until the output closes and the child has ended, or the limit passes. Output
  // past the cap is drained so a chatty child never blocks on a full pipe.
  while (true) {
    if (!output_open) {
      auto ended = child->try_wait();
      if (!ended || ended->has_value()) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2] = {{output_open ? child->stdout_pipe().get() : -1, POLLIN, 0},
                     {child->wait_fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (output_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(child->stdout_pipe().get(), buf, sizeof buf);
      if (got > 0) {
        size_t room = max_output > result.output.size() ? max_output - result.output.size() : 0;
        result.output.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        output_open = false;
      }
    }
  }
  if (result.timed_out) {
    // The group goes with the child: a grandchild holding the pipe must not outlive us.
    child->kill_group();
    (void)child->wait();
    return result;
  }
  auto code = child->wait();
  // The shell's 128 + signal form marks a child that did not exit by itself.
  if (code && *code < 128) result.exit_code = *code;
  return result;
}

}  // namespace qv::workspace_internal
