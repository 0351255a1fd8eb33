// The one way this program starts a child process (shell commands, managed processes,
// language servers, MCP servers, hooks, git). Every child:
//   - gets its own process group (set in the child before exec, so nothing it starts can
//     run before the group holds it); killing the group kills what it started;
//   - dies with this program (PR_SET_PDEATHSIG from a long-lived spawner thread, the
//     program is a child subreaper, and every live group is killed at exit);
//   - never sees the provider keys of this program (QUELVARIN_API_KEY_* are removed from
//     the inherited environment);
//   - joins the agent job when one is given: a cgroup v2 leaf with memory.max where the
//     hierarchy is writable, else a per-child RLIMIT_AS of the agent memory limit.
// Thread-safe: spawns are serialised on one spawner thread; a ChildProcess is owned by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/confinement.h"
#include "platform/fd.h"

namespace qv {

// True for inherited variables that must never reach a child (the provider keys).
bool is_secret_env_name(std::string_view name);

// The child's environment: `base` (NAME=VALUE entries) without secret names, then each
// override replacing an entry of the same name or appended. Overrides are the caller's
// explicit choice and are kept as given.
std::vector<std::string> build_child_environment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::string>>& overrides);

// This program's own environment as NAME=VALUE entries.
std::vector<std::string> current_environment();

// The agent job: the one memory-limited container every child joins. Created by its owner
// (the resource state) and shared by reference; thread-safe.
class AgentJob {
 public:
  enum class Mode { kCgroup, kRlimit };

  // A job with the given limit in bytes (0: no limit). Tries a cgroup v2 leaf first (under
  // `cgroup_parent` when given, else this process's own cgroup v2 folder); falls back to
  // RLIMIT_AS per child when that hierarchy cannot be written or has no memory controller.
  static std::shared_ptr<AgentJob> create(
      uint64_t limit_bytes, std::optional<std::filesystem::path> cgroup_parent = std::nullopt);
  ~AgentJob();

  Mode mode() const { return mode_; }
  uint64_t memory_limit() const;
  // Changes the limit: memory.max of the leaf, or the RLIMIT_AS of every live member
  // and of later children. Fails when the cgroup refuses the value.
  Status set_memory_limit(uint64_t limit_bytes);
  // The cgroup leaf (empty in RLIMIT_AS mode).
  const std::filesystem::path& cgroup_dir() const { return cgroup_dir_; }

  // Used by the spawner: an fd of cgroup.procs the child writes its pid into, or -1.
  int procs_fd() const { return procs_fd_.get(); }
  void add_member(pid_t pid);
  void remove_member(pid_t pid);

 private:
  AgentJob() = default;
  Mode mode_ = Mode::kRlimit;
  std::filesystem::path cgroup_dir_;
  UniqueFd procs_fd_;
  mutable std::mutex mu_;
  uint64_t limit_ = 0;
  std::vector<pid_t> members_;
};

enum class StdioMode { kNull, kPipe, kInherit };

struct TerminalSize {
  uint16_t rows = 24;
  uint16_t cols = 120;
};

struct SpawnOptions {
  // argv[0] is the program: a path (relative ones are made absolute against this
  // program's current folder) or a bare name looked up in PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Added to the scrubbed inherited environment (see build_child_environment).
  std::vector<std::pair<std::string, std::string>> env;
  StdioMode stdin_mode = StdioMode::kNull;
  StdioMode stdout_mode = StdioMode::kPipe;
  StdioMode stderr_mode = StdioMode::kPipe;
  // Further descriptors the child inherits: each `fd` of this program appears in the child
  // as `child_fd` (3 to 63, at most 8 of them), for example a pipe handed over as "/dev/fd/3". The caller
  // keeps its own descriptor and closes it when it likes.
  struct InheritedFd {
    int fd;
    int child_fd;
  };
  std::vector<InheritedFd> inherit_fds;
  // The agent job to join (memory limit); none for children outside it.
  std::shared_ptr<AgentJob> agent_job;
  // Applied in the child before exec; a child that cannot be confined never runs, and
  // every start failure then reads "无法以受限令牌启动命令：" + the system text.
  std::shared_ptr<const Confinement> confinement;
  // Runs the child on a new pseudo-terminal of this size, as the leader of its own
  // session with the terminal as its controlling one and as all three standard streams
  // (the stdio modes are then not used). The parent keeps the master side.
  std::optional<TerminalSize> terminal;
  // Instead of running a program (argv is then unused): a function run in the forked
  // child, whose return value is its exit code. For work on untrusted input that must not
  // take this program down when it crashes. The child is a copy of this program without
  // its other threads: only 0-2 and the inherited descriptors stay open, and it should
  // call little beyond the code it was started for.
  std::function<int()> child_main;
  // Limits set in the child before it runs (resource, soft and hard value), for example
  // RLIMIT_CPU; a limit that cannot be set fails the start.
  std::vector<std::pair<int, uint64_t>> rlimits;
};

// Sets the size of a pseudo-terminal (its master side); the kernel tells the terminal's
// foreground programs with SIGWINCH. The system text on failure.
Status set_terminal_size(int master_fd, TerminalSize size);

// A started child, the leader of its own process group. Destroying it kills the whole
// group and reaps the child, so no process of it outlives its owner.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable when the child has exited (a pidfd); for poll().
  int wait_fd() const { return pidfd_.get(); }
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }
  // The master side of the child's pseudo-terminal (SpawnOptions::terminal), else empty.
  UniqueFd& terminal() { return terminal_; }

  // Without blocking: the exit code when the child has ended (its exit status, or
  // 128 + the signal number for a child ended by a signal, as the shell reports it),
  // nullopt while it runs. When the child is found ended its whole group is killed (the
  // group ends with its leader) and the child is reaped. The system's text on failure.
  Result<std::optional<int>> try_wait();
  // Blocks until the child ends.
  Result<int> wait();
  // SIGKILL to the whole process group (the child and everything it started that stayed
  // in the group). Safe to call repeatedly; does nothing once the child was reaped.
  void kill_group();
  bool exited() const { return exit_code_.has_value(); }

 private:
  friend Result<ChildProcess> spawn_child(const SpawnOptions& options);
  ChildProcess() = default;
  void release();
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_, terminal_;
  std::optional<int> exit_code_;
  std::shared_ptr<AgentJob> job_;
};

// Starts a child. Failures: "无法启动命令：" + the system text (the program cannot be
// run, the folder cannot be entered), "当前 Agent 进程已受其他 Job 管理，无法套用内存上限"
// (the agent job refused the child); nothing is left running.
Result<ChildProcess> spawn_child(const SpawnOptions& options);

// Kills and reaps processes that were handed to this program as a subreaper (orphans of
// a command whose own group is gone, for example one that left its group with setsid)
// and are not children this helper is tracking. Returns how many it ended.
int reap_orphaned_descendants();

// Kills the process group of every live child. Run at exit; safe from any thread.
void kill_all_children();

// The first entry of PATH holding an executable regular file `name`, or nullopt.
std::optional<std::filesystem::path> search_path(const std::string& name);

}  // namespace qv
