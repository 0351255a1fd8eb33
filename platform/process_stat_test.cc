#include "platform/process_stat.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

namespace qv {
namespace {

// A child that is blocked on a pipe until the test closes the write end.
struct Child {
  pid_t pid = -1;
  int release_fd = -1;
  explicit Child(const char* name = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      if (name) ::prctl(PR_SET_NAME, name, 0, 0, 0);
      ::close(fds[1]);
      ::close(ready[0]);
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);  // the name is set once this arrives
    ::close(ready[0]);
    release_fd = fds[1];
  }
  void let_exit() {
    if (release_fd >= 0) ::close(release_fd);
    release_fd = -1;
  }
  // Waits until the child has exited without reaping it: it stays a zombie.
  void wait_zombie() {
    siginfo_t info{};
    ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  }
  void reap() { ::waitpid(pid, nullptr, 0); }
};

TEST(ProcessStat, ReadsStateAndStartTimeEvenWithParenthesesInTheName) {
  Child child("odd) name (x");
  ASSERT_GT(child.pid, 0);
  auto stat = read_process_stat(child.pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(stat->state, 'Z');
  EXPECT_GE(stat->start_time, process_start_time(::getpid()).value());
  child.let_exit();
  child.reap();
}

TEST(ProcessStat, RunningFollowsTheLifeOfAProcess) {
  Child child;
  ASSERT_GT(child.pid, 0);
  const auto started = process_start_time(child.pid);
  ASSERT_TRUE(started.has_value());
  const auto pid = static_cast<std::uint32_t>(child.pid);
  EXPECT_TRUE(process_is_running(pid));
  EXPECT_TRUE(process_is_running(pid, started));
  // Same number, another start: a later process that reused the pid.
  EXPECT_FALSE(process_is_running(pid, *started + 1));
  child.let_exit();
  child.wait_zombie();
  EXPECT_FALSE(process_is_running(pid)) << "a zombie has ended";
  child.reap();
  EXPECT_FALSE(process_is_running(pid));
}

TEST(ProcessStat, NumbersThatNameNoSingleProcess) {
  struct Case {
    std::uint32_t pid;
    bool running;
  } cases[] = {
      {0, false},
      {static_cast<std::uint32_t>(INT_MAX) + 1u, false},
      {0xFFFFFFFFu, false},  // would be kill(-1, 0): every process
      {static_cast<std::uint32_t>(::getpid()), true},
      {1, true},  // init exists whether or not we may signal it
  };
  for (const auto& c : cases) EXPECT_EQ(process_is_running(c.pid), c.running) << c.pid;
}

}  // namespace
}  // namespace qv
