/*
 * Runs a program found on the search path through posix_spawnp and captures its standard output
 * through a close-on-exec pipe, bounded in time and in size. The child reads /dev/null, writes
 * errors to /dev/null, starts in cwd, leads its own process group, and has SIGPIPE at default with
 * no signals blocked. The parent closes its write end, then polls and reads until end of output or
 * the deadline. It keeps at most max_output bytes but keeps draining the pipe. It then waits for
 * the exit without blocking, killing the whole group if the same deadline passes, and reaps the
 * child. exit_code is set only on a normal exit.
 */
#include "workspace/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

// The child receives the caller's environment as it stands.
extern char** environ;

namespace qv::workspace_internal {

namespace {

// Destroys both spawn objects on every return path, including a failed spawn.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Retries only waitpid calls interrupted by a signal. It is used to reap the child after a kill so
// that no zombie remains.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

BoundedRunResult run_bounded(const std::vector<std::string>& argv, const std::string& cwd,
                             std::chrono::milliseconds limit, size_t max_output) {
  BoundedRunResult result;
  if (argv.empty()) return result;
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other child. The dup2 onto fd 1 in the child yields a
  // descriptor without that flag, so only the child's standard output stays open across exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  SpawnAttrs sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&sa.actions, cwd.c_str());
  // Its own process group, so the kill at the limit reaches anything it started.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  // Resets SIGPIPE to default in the child even if the caller ignores it, so a child writing after
  // the pipe closes is ended by the signal.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask, so the child does not inherit signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  // posix_spawnp takes char* arrays; the strings live in argv for the whole call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &sa.actions, &sa.attr, args.data(), environ) != 0) {
    return result;
  }
  result.started = true;
  // Closing the parent's copy is required, because otherwise read never sees end of file and every
  // run would last until the limit.
  write_end.reset();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    struct pollfd p {read_end.get(), POLLIN, 0};
    // Each wait lasts at most one second so the deadline is rechecked. With 2500 ms left, the
    // waits are 1000, 1000, then 500.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // the child closed its output: it is ending
    // Once full, room is 0 and reads continue to drain the pipe, so the child never blocks on a
    // full pipe. For example, with a 65536 cap, 65000 kept and 4096 read, 536 bytes are appended.
    size_t room = max_output > result.output.size() ? max_output - result.output.size() : 0;
    result.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  // The pgroup was set to 0, so the child's group id equals pid and -pid reaches everything it
  // started.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // After end of output a well-behaved child exits at once; one that closed its output
  // and lingers is killed at the limit just the same.
  while (!result.timed_out) {
    int status = 0;
    // Checks for the exit every 5 ms without blocking, until the child exits or the deadline
    // passes.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      return result;
    }
    // Any waitpid error other than EINTR returns without an exit code.
    if (w < 0 && errno != EINTR) return result;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    struct timespec ts {0, 5 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
  // Reached only after a kill; a blocking wait reaps the killed child.
  wait_child(pid);
  return result;
}

}  // namespace qv::workspace_internal
