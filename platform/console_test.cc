/*
 * Exercises the console seam: the Ctrl+C guard's cancel and force flags, the default interrupt
 * action once the guard is gone, byte-exact output to a pipe, and reopening of closed standard
 * streams. Tests that must survive a deliberate SIGINT or a closed stream run their risky part in
 * a forked child and judge it by exit status.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

TEST(CtrlHandler, FirstInterruptCancelsLaterOnesForceAndReinstallClears) {
  auto guard = install_ctrl_handler();
  ASSERT_TRUE(guard.ok()) << guard.error();
  auto cancel = guard->cancel_flag();
  auto force = guard->force_flag();
  // A second install fails while the first guard is alive, since at most one handler may exist per
  // process.
  EXPECT_EQ(install_ctrl_handler().error(), "已有 CLI 正在监听控制台中断");

  ::raise(SIGINT);
  EXPECT_TRUE(cancel->load());
  EXPECT_FALSE(force->load());
  ::raise(SIGINT);
  EXPECT_TRUE(force->load());

  remove_ctrl_handler(*guard);
  // The flags keep their values until the next install, which clears them.
  EXPECT_TRUE(cancel->load());
  // Reinstalling resets both flags to false, even though the old shared flags still read true.
  auto again = install_ctrl_handler();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->cancel_flag()->load());
  EXPECT_FALSE(again->force_flag()->load());
}

TEST(CtrlHandler, WithoutHandlerInterruptEndsTheProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child sees the interrupt, so the default action ends the child and not the test
  // runner.
  if (pid == 0) {
    {
      auto guard = install_ctrl_handler();
      ::raise(SIGINT);  // handled: the process goes on
    }
    ::raise(SIGINT);  // guard gone: default action
    // Reached only if the second SIGINT failed to end the child, which makes the WIFSIGNALED check
    // fail.
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(Console, WriteFiltersOnlyTerminals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a terminal, so the escape sequence must pass through unchanged.
  ASSERT_TRUE(write_console(fds[1], "a\x1b[2Jb"));
  ::close(fds[1]);
  char buf[16] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, n), "a\x1b[2Jb");  // redirected output stays byte-exact
}

TEST(Console, AttachReopensMissingStreams) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(2);
    attach_parent_console();
    // fcntl(F_GETFD) returns -1 on a closed descriptor, so exit code 0 means both streams are open
    // again.
    _exit(::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qv
