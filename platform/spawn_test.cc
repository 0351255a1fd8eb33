/*
 * Exercises the spawner end to end: scrubbing of the environment, the mapping of exit codes,
 * handing over descriptors, start failures, killing process groups and sweeping orphans, both
 * memory-limit modes of the agent job, children on a pseudo-terminal, and forked child_main
 * functions. Small helpers start a shell script or read a child's whole stdout. Each test owns its
 * ChildProcess values, whose destructors kill any group still running. Some checks depend on the
 * machine: the cgroup test skips without a writable memory controller, and the orphan checks poll
 * because reparenting happens asynchronously.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/test_support.h"

namespace qv {
namespace {

// Reads until EOF, which comes only once every holder of the write end has closed it. A read error
// becomes an empty string, so it shows up as a mismatch in the test rather than an abort.
std::string read_out(ChildProcess& child) {
  auto text = read_all_fd(child.stdout_pipe().get());
  return text.ok() ? *text : "";
}

// Signal 0 only probes for the process. A zombie still answers, so a process counts as gone only
// after something has reaped it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Uses the default stdio modes: stdin is null, and stdout and stderr are pipes.
Result<ChildProcess> shell(const std::string& script, std::shared_ptr<AgentJob> job = nullptr) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.agent_job = std::move(job);
  return spawn_child(o);
}

// The prefix with an empty suffix is also removed. An override of an existing name stays at that
// name's position (A=2), while a new name is appended last.
TEST(ChildEnvironment, SecretsAreRemovedOverridesKept) {
  std::vector<std::string> base = {"PATH=/bin", "QUELVARIN_API_KEY_OPENAI=sk-1",
                                   "QUELVARIN_API_KEY_=x", "QUELVARIN_HOME=/h", "A=1"};
  auto env = build_child_environment(base, {{"A", "2"}, {"NEW", "v"}});
  std::vector<std::string> expected = {"PATH=/bin", "QUELVARIN_HOME=/h", "A=2", "NEW=v"};
  EXPECT_EQ(env, expected);
}

TEST(Spawn, ChildNeverSeesProviderKeys) {
  ::setenv("QUELVARIN_API_KEY_X", "secret-value", 1);
  SpawnOptions o;
  o.argv = {"env"};
  o.env = {{"QV_EXTRA", "yes"}};
  auto child = spawn_child(o);
  ::unsetenv("QUELVARIN_API_KEY_X");
  ASSERT_TRUE(child.ok()) << child.error();
  std::string out = read_out(*child);
  EXPECT_EQ(child->wait().value(), 0);
  EXPECT_EQ(out.find("secret-value"), std::string::npos);
  EXPECT_EQ(out.find("QUELVARIN_API_KEY_X"), std::string::npos);
  EXPECT_NE(out.find("QV_EXTRA=yes\n"), std::string::npos);
}

TEST(Spawn, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 137}, {"kill -SEGV $$", 139}};
  for (const Case& c : cases) {
    auto child = shell(c.script);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child->wait().value(), c.code) << c.script;
    // Once the child has been reaped, try_wait keeps returning the stored code.
    EXPECT_EQ(child->try_wait().value(), std::optional<int>(c.code));
  }
}

TEST(Spawn, InheritedDescriptorsAppearAtTheirNumbers) {
  // Two pipes handed over crosswise, so one's source number may be the other's target; a
  // program that cannot start must still report it although its error pipe could sit on
  // a target number.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  UniqueFd a_read(a[0]), a_write(a[1]), b_read(b[0]), b_write(b[1]);
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "cat /dev/fd/3; echo; cat <&4"};
  // The read end of a goes to 4 and the read end of b goes to 3. The script reads 3 first, so b's
  // text comes out first.
  o.inherit_fds = {{a_read.get(), 4}, {b_read.get(), 3}};
  auto child = spawn_child(o);
  ASSERT_TRUE(child.ok()) << child.error();
  // Closing the parent's read ends leaves the child holding the only copies of them.
  a_read.reset();
  b_read.reset();
  ASSERT_TRUE(write_all_fd(b_write.get(), "from-b"));
  b_write.reset();
  ASSERT_TRUE(write_all_fd(a_write.get(), "from-a"));
  a_write.reset();
  // echo puts the newline between the two texts. There is no trailing newline because "from-a" was
  // written without one.
  EXPECT_EQ(read_out(*child), "from-b\nfrom-a");
  EXPECT_EQ(child->wait().value(), 0);

  // Tries every allowed target from 3 to 63, so the start error must still reach the parent
  // whichever number the handed-over pipe occupies.
  for (int target = 3; target < 64; ++target) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd r(p[0]), w(p[1]);
    SpawnOptions missing;
    missing.argv = {"/nonexistent/program"};
    missing.inherit_fds = {{r.get(), target}};
    auto failed = spawn_child(missing);
    ASSERT_FALSE(failed.ok()) << target;
    EXPECT_EQ(failed.error(), "无法启动命令：No such file or directory");
  }
  SpawnOptions bad;
  bad.argv = {"true"};
  // Target 2 is below the allowed range of 3 to 63, so the start has to be refused.
  bad.inherit_fds = {{0, 2}};
  EXPECT_FALSE(spawn_child(bad).ok());
}

TEST(Spawn, StartFailuresLeaveNothingRunning) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto r = spawn_child(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无法启动命令：No such file or directory");
  o.argv = {"true"};
  // A folder that cannot be entered reports the same ENOENT text as a missing program.
  o.cwd = "/nonexistent-folder";
  r = spawn_child(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无法启动命令：No such file or directory");
}

TEST(Spawn, ChildLeadsItsOwnGroupAndTheGroupDiesTogether) {
  // $! is printed before the shell execs into sleep, so the child's pid stays the group leader.
  auto child = shell("sleep 30 & echo $!; exec sleep 30");
  ASSERT_TRUE(child.ok());
  std::string line;
  char c;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  child->kill_group();
  EXPECT_EQ(child->wait().value(), 137);
  // The grandchild came back to this program as subreaper; the sweep reaps it.
  for (int i = 0; i < 200 && !process_gone(grandchild); ++i) {
    reap_orphaned_descendants();
    ::usleep(10000);
  }
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(Spawn, OrphanThatLeftItsGroupIsEnded) {
  // setsid puts the sleep in a new session, out of reach of kill_group. Its output is redirected
  // so that the pipe closes when the shell exits.
  auto child = shell("setsid sleep 30 >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(child.ok());
  std::string out = read_out(*child);
  EXPECT_EQ(child->wait().value(), 0);
  pid_t escaped = std::stoi(out);
  // Until it is reparented the sweep cannot see it; the loop is bounded.
  for (int i = 0; i < 200 && !process_gone(escaped); ++i) {
    reap_orphaned_descendants();
    ::usleep(10000);
  }
  EXPECT_TRUE(process_gone(escaped));
}

TEST(AgentJob, FallsBackToAddressSpaceLimitWhereNoCgroupCanBeWritten) {
  testing::ScratchDir dir;  // an ordinary folder: no memory controller in it
  auto job = AgentJob::create(256ull << 20, dir.path());
  EXPECT_EQ(job->mode(), AgentJob::Mode::kRlimit);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the failed leaf was removed
  // ulimit -v reports KiB: 256 MiB is 262144 KiB.
  auto child = shell("ulimit -v", job);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_out(*child), "262144\n");
  EXPECT_EQ(child->wait().value(), 0);

  // The new limit applies to children started afterwards: 128 MiB is 131072 KiB.
  ASSERT_TRUE(job->set_memory_limit(128ull << 20).ok());
  auto later = shell("ulimit -v", job);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(read_out(*later), "131072\n");
}

TEST(AgentJob, LimitStopsAnAllocationAboveIt) {
  auto job = AgentJob::create(64ull << 20, testing::ScratchDir().path());
  // Python, perl and the like may be missing; a shell string of 128 MiB is not.
  auto child = shell("x=$(head -c 134217728 /dev/zero | tr '\\0' a); echo ${#x}", job);
  ASSERT_TRUE(child.ok());
  std::string out = read_out(*child);
  int code = child->wait().value();
  // Either a failing exit or a string shorter than 128 MiB shows that the allocation did not
  // succeed.
  EXPECT_TRUE(code != 0 || out != "134217728\n") << out;
}

TEST(AgentJob, UsesACgroupLeafWhereTheHierarchyAllowsIt) {
  // Without a parent, the leaf is made under this process's own cgroup v2 folder.
  auto own = AgentJob::create(1ull << 30);
  if (own->mode() != AgentJob::Mode::kCgroup)
    GTEST_SKIP() << "no writable cgroup v2 memory controller on this machine";
  auto child = shell("cat /proc/self/cgroup", own);
  ASSERT_TRUE(child.ok());
  EXPECT_NE(read_out(*child).find(own->cgroup_dir().filename().string()), std::string::npos);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(SpawnTerminal, TheChildRunsOnItsOwnTerminalOfTheGivenSize) {
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "stty size; stty size -F /dev/tty; test -t 0 && test -t 1 && test -t 2 && echo tty"};
  opts.terminal = TerminalSize{7, 333};
  auto child = spawn_child(opts);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->terminal());
  EXPECT_FALSE(child->stdout_pipe());
  std::string out = testing::read_to_end(child->terminal().get());
  ASSERT_TRUE(child->wait().ok());
  // The terminal's output processing turns each newline into \r\n. stty size prints the rows and
  // then the columns.
  EXPECT_EQ(out, "7 333\r\n7 333\r\ntty\r\n");
}

TEST(SpawnTerminal, AResizeReachesTheRunningChild) {
  SpawnOptions opts;
  // stty -echo keeps the \r written later from being echoed into the captured output.
  opts.argv = {"/bin/sh", "-c", "stty -echo; echo ready; read x; stty size"};
  opts.terminal = TerminalSize{24, 80};
  auto child = spawn_child(opts);
  ASSERT_TRUE(child.ok()) << child.error();
  int master = child->terminal().get();
  std::string out;
  char buf[256];
  ssize_t n;
  while (out.find("ready\r\n") == std::string::npos && (n = ::read(master, buf, sizeof buf)) > 0)
    out.append(buf, n);
  // The child is blocked in read, so the resize takes place while it is running.
  ASSERT_TRUE(set_terminal_size(master, {2, 1000}).ok());
  // The terminal's input processing turns \r into a newline, which ends the read.
  ASSERT_EQ(::write(master, "\r", 1), 1);
  out += testing::read_to_end(master);
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(out, "ready\r\n2 1000\r\n");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A function run in a forked child: its exit code, its limits, only the inherited
// descriptors open, and a crash that ends the child alone.
TEST(Spawn, ChildMainRunsForkedUnderLimits) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  // The child never execs, so close-on-exec cannot close this descriptor. Seeing it "closed"
  // therefore shows that the spawner closes everything except 0-2 and the inherited descriptors.
  UniqueFd stray(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int stray_fd = stray.get();
  SpawnOptions options;
  options.inherit_fds.push_back({pipe_write.get(), 40});
  options.rlimits = {{RLIMIT_CPU, 7}};
  options.child_main = [stray_fd]() -> int {
    struct rlimit rl{};
    ::getrlimit(RLIMIT_CPU, &rl);
    std::string report = std::to_string(rl.rlim_cur) + " " +
                         (::fcntl(stray_fd, F_GETFD) < 0 ? "closed" : "open");
    // Exit code 3 is distinct from the 1 for a failed write and from the 0 of a normal return.
    return ::write(40, report.data(), report.size()) > 0 ? 3 : 1;
  };
  auto child = spawn_child(options);
  ASSERT_TRUE(child) << child.error();
  // Dropping the parent's write end lets read_to_end see EOF once the child has exited.
  pipe_write.reset();
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(testing::read_to_end(pipe_read.get()), "7 closed");

  SpawnOptions crashing;
  crashing.child_main = []() -> int {
    ::raise(SIGSEGV);
    return 0;
  };
  auto crashed = spawn_child(crashing);
  ASSERT_TRUE(crashed) << crashed.error();
  // The crash ends only the forked child, and its exit code reads 128 + SIGSEGV.
  EXPECT_EQ(*crashed->wait(), 128 + SIGSEGV);
}

}  // namespace
}  // namespace qv
