/*
 * Exercises Confinement in real forked children. Each probe runs after apply_in_child and reports
 * the errno it got, which the parent compares with the expected value. The cases cover writes
 * inside and outside the allowed folder, the seccomp refusals, signal scoping on Landlock 6 and
 * later, a missing folder, and spawn_child running a confined shell. Every test except the probe
 * test skips with the stated reason when the machine cannot confine.
 */
#include "platform/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/spawn.h"
#include "platform/test_support.h"

namespace qv {
namespace {

// Confinement must be real or the tests say why they cannot run; never a silent pass.
#define REQUIRE_CONFINEMENT()                                                          \
  do {                                                                                 \
    ConfinementSupport support = probe_confinement();                                  \
    if (!support.available) GTEST_SKIP() << "no confinement here: " << support.reason; \
  } while (0)

// Runs `probe` in a forked child under `c` and returns the errno it reports (0: the
// call succeeded). The child calls only system calls after confining itself.
int errno_in_confined_child(const Confinement& c, const std::function<int()>& probe) {
  // The child exits 250 if confinement fails, so no probe runs unconfined. Otherwise its exit code
  // carries the low byte of errno, or 0 on success, and a child ended by a signal gives -1.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (c.apply_in_child() != 0) ::_exit(250);
    // Cleared so that the errno read after the probe is the one the probe's own call set.
    errno = 0;
    int r = probe();
    ::_exit(r == 0 ? 0 : (errno & 0xff));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Confinement, ProbeReportsTheLandlockVersion) {
  ConfinementSupport s = probe_confinement();
  if (!s.available) {
    // An unavailable machine either has no Landlock (abi 0) or states why.
    EXPECT_EQ(s.landlock_abi == 0 || !s.reason.empty(), true);
    GTEST_SKIP() << "no confinement here: " << s.reason;
  }
  EXPECT_GE(s.landlock_abi, 1);
  // Only an older kernel has something to say about what is missing.
  EXPECT_EQ(s.reason.empty(), s.landlock_abi >= 6) << s.reason;
}

TEST(Confinement, WritesStayBeneathTheAllowedFolder) {
  REQUIRE_CONFINEMENT();
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "ws" / "sub");
  auto c = Confinement::create({dir.path() / "ws" / "sub"});
  ASSERT_TRUE(c.ok()) << c.error();
  // Only ws/sub is writable. ws itself, and the existing file written before confinement, lie
  // outside it.
  std::string inside = (dir.path() / "ws" / "sub" / "inside").string();
  std::string outside = (dir.path() / "ws" / "outside").string();
  std::string existing = (dir.path() / "ws" / "existing").string();
  {
    FILE* f = std::fopen(existing.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    std::function<int()> probe;
    int expected_errno;
  };
  // Outside the folder, creating, appending, truncating and unlinking are each refused with
  // EACCES. Reading stays open, /dev/null stays writable even with O_TRUNC, and a symlink created
  // in ws fails although it points inside.
  std::vector<Case> cases = {
      {"create inside", [&] { return ::open(inside.c_str(), O_CREAT | O_WRONLY, 0600) >= 0 ? 0 : -1; }, 0},
      {"mkdir inside", [&] { return ::mkdir((inside + ".d").c_str(), 0700); }, 0},
      {"create outside", [&] { return ::open(outside.c_str(), O_CREAT | O_WRONLY, 0600) >= 0 ? 0 : -1; }, EACCES},
      {"append outside", [&] { return ::open(existing.c_str(), O_WRONLY | O_APPEND) >= 0 ? 0 : -1; }, EACCES},
      {"truncate outside", [&] { return ::truncate(existing.c_str(), 0); }, EACCES},
      {"unlink outside", [&] { return ::unlink(existing.c_str()); }, EACCES},
      {"read outside", [&] { return ::open(existing.c_str(), O_RDONLY) >= 0 ? 0 : -1; }, 0},
      {"write /dev/null", [&] { return ::open("/dev/null", O_WRONLY | O_TRUNC) >= 0 ? 0 : -1; }, 0},
      {"symlink out of the folder", [&] { return ::symlink(inside.c_str(), (outside + ".lnk").c_str()); }, EACCES},
  };
  for (const Case& k : cases) EXPECT_EQ(errno_in_confined_child(**c, k.probe), k.expected_errno) << k.what;
  EXPECT_TRUE(std::filesystem::exists(inside));
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The four bytes of "keep" survive the append, truncate and unlink attempts.
  EXPECT_EQ(std::filesystem::file_size(existing), 4u);
}

TEST(Confinement, TheFilterRefusesWhatLandlockCannotExpress) {
  REQUIRE_CONFINEMENT();
  testing::ScratchDir dir;
  auto c = Confinement::create({dir.path()});
  ASSERT_TRUE(c.ok()) << c.error();
  struct Case {
    const char* what;
    std::function<int()> probe;
    int expected_errno;
  };
  // ptrace and TIOCSTI get EPERM and io_uring_setup gets ENOSYS, as the filter returns them. Other
  // ioctls must reach the driver, so ENOTTY or EINVAL from /dev/null counts as passing.
  // PR_GET_NO_NEW_PRIVS answering 1 shows that the first step of apply_in_child took effect.
  std::vector<Case> cases = {
      {"ptrace", [] { return static_cast<int>(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, EPERM},
      // Unconfined, /dev/null answers ENOTTY: the filter answers before the driver does.
      {"TIOCSTI", [] {
         int fd = ::open("/dev/null", O_RDONLY);
         char ch = 'x';
         return ::ioctl(fd, TIOCSTI, &ch);
       }, EPERM},
      {"io_uring_setup", [] { return static_cast<int>(::syscall(SYS_io_uring_setup, 1, nullptr)); }, ENOSYS},
      {"other ioctls", [] {
         int fd = ::open("/dev/null", O_RDONLY);
         int n = 0;
         return ::ioctl(fd, FIONREAD, &n) == 0 ? 0 : (errno == ENOTTY || errno == EINVAL ? 0 : -1);
       }, 0},
      {"new privileges", [] { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : -1; }, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(errno_in_confined_child(**c, k.probe), k.expected_errno) << k.what;
}

TEST(Confinement, SignalsDoNotLeaveTheDomain) {
  REQUIRE_CONFINEMENT();
  if (probe_confinement().landlock_abi < 6) GTEST_SKIP() << "Landlock below version 6 cannot scope signals";
  testing::ScratchDir dir;
  auto c = Confinement::create({dir.path()});
  ASSERT_TRUE(c.ok()) << c.error();
  // self is the test process, captured before the fork and outside the child's domain, so
  // kill(self, 0) is refused. Signalling the child's own pid is allowed.
  pid_t self = ::getpid();
  EXPECT_EQ(errno_in_confined_child(**c, [self] { return ::kill(self, 0); }), EPERM);
  EXPECT_EQ(errno_in_confined_child(**c, [] { return ::kill(::getpid(), 0); }), 0);
}

TEST(Confinement, AMissingFolderIsRefused) {
  REQUIRE_CONFINEMENT();
  testing::ScratchDir dir;
  auto c = Confinement::create({dir.path() / "missing"});
  ASSERT_FALSE(c.ok());
  // The error must name the missing folder.
  EXPECT_NE(c.error().find((dir.path() / "missing").string()), std::string::npos) << c.error();
}

TEST(Confinement, SpawnedChildrenRunConfinedOrNotAtAll) {
  REQUIRE_CONFINEMENT();
  testing::ScratchDir dir;
  auto c = Confinement::create({dir.path()});
  ASSERT_TRUE(c.ok()) << c.error();
  SpawnOptions opts;
  // The shell prints the status of the second touch. It is 1 because that target, in the parent of
  // the scratch folder, lies outside the writable one, while "touch inside" succeeds. $$ makes the
  // file name unique per shell.
  opts.argv = {"/bin/sh", "-c", "touch inside; touch ../qv-confined-outside-$$ 2>/dev/null; echo $?"};
  opts.cwd = dir.path();
  opts.confinement = *c;
  auto child = spawn_child(opts);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string out = testing::read_to_end(child->stdout_pipe().get());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(out, "1\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "inside"));

  // With a confinement set, a program that cannot be executed makes spawn_child itself fail. rfind
  // at position 0 checks that the message starts with the fixed prefix.
  opts.argv = {"/no/such/program"};
  auto missing = spawn_child(opts);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("无法以受限令牌启动命令：", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace qv
