#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "common/sys_error.h"

extern char** environ;

namespace qv {

namespace {

constexpr const char kStartFailure[] = "无法启动命令";
constexpr const char kConfinedStartFailure[] = "无法以受限令牌启动命令";
constexpr const char kJobRefused[] = "当前 Agent 进程已受其他 Job 管理，无法套用内存上限";

#ifndef P_PIDFD
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);
#else
constexpr idtype_t kPidfdIdType = P_PIDFD;
#endif

int pidfd_open_compat(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Children this helper started and has not reaped yet, by pid. Guarded by the mutex; the
// spawner holds it across fork and insert so a concurrent orphan sweep never mistakes a
// fresh child for an orphan.
std::mutex& live_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& live_children() {
  static std::set<pid_t> set;
  return set;
}

// All forks happen on one thread that lives as long as the program: PR_SET_PDEATHSIG
// fires when the forking *thread* ends, so forking from a short-lived worker would kill
// a long-running child when that worker finishes.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: children may outlive statics
    return *s;
  }
  void run(std::function<void()> job) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back([&] {
        job();
        std::lock_guard<std::mutex> l(done_mu);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock<std::mutex> l(done_mu);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  Spawner() {
    // Orphans of our children come back to us, so the orphan sweep can end them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::atexit(kill_all_children);
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Async-signal-safe decimal formatting for the child between fork and exec.
size_t format_pid(pid_t pid, char* buf) {
  char tmp[24];
  size_t n = 0;
  unsigned long v = static_cast<unsigned long>(pid);
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// What the child reports through the error pipe when it cannot reach exec.
struct ChildFailure {
  int job = 0;  // 1 when joining the agent job failed, 2 when the confinement failed
  int err = 0;
};

[[noreturn]] void child_fail(int errfd, int err, int job = 0) {
  ChildFailure f{job, err};
  ssize_t r = ::write(errfd, &f, sizeof f);
  (void)r;
  ::_exit(127);
}

struct PreparedChild {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
  int stdio[3] = {-1, -1, -1};  // fds for the child's 0, 1, 2
  std::vector<SpawnOptions::InheritedFd> inherit;
  int procs_fd = -1;
  uint64_t rlimit_as = 0;
  pid_t parent = 0;
  const Confinement* confinement = nullptr;
  int terminal = -1;  // the pseudo-terminal's slave side, or -1
  const std::function<int()>* child_main = nullptr;
  std::vector<std::pair<int, uint64_t>> rlimits;
};

// Closes every descriptor from 3 up except the given ones (sorted, each 3..63).
void close_all_but(const int* keep, size_t count) {
  unsigned from = 3;
  for (size_t i = 0; i <= count; ++i) {
    unsigned to = i < count ? static_cast<unsigned>(keep[i]) : ~0u;
    if (to > from) {
#ifdef SYS_close_range
      if (::syscall(SYS_close_range, from, to - 1, 0u) == 0) {
        from = to == ~0u ? to : to + 1;
        continue;
      }
#endif
      struct rlimit rl{};
      unsigned top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536
                         ? static_cast<unsigned>(rl.rlim_cur)
                         : 65536u;
      for (unsigned fd = from; fd < to && fd < top; ++fd) ::close(static_cast<int>(fd));
    }
    if (to == ~0u) break;
    from = to + 1;
  }
}

// The child's side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void run_child(const PreparedChild& p, char* const* argv, char* const* envp,
                            int errfd) {
  // A fresh group first, so a kill of the group reaches everything this child starts.
  // A terminal child leads a new session instead (whose group it also leads), so the
  // terminal can become its controlling one.
  if (p.terminal >= 0) {
    if (::setsid() < 0 || ::ioctl(p.terminal, TIOCSCTTY, 0) != 0) child_fail(errfd, errno);
  } else if (::setpgid(0, 0) != 0) {
    child_fail(errfd, errno);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != p.parent) ::_exit(127);  // the program is already gone
  if (p.procs_fd >= 0) {
    char buf[24];
    size_t n = format_pid(::getpid(), buf);
    if (::write(p.procs_fd, buf, n) != static_cast<ssize_t>(n)) child_fail(errfd, errno, 1);
  }
  if (p.rlimit_as > 0) {
    struct rlimit rl{static_cast<rlim_t>(p.rlimit_as), static_cast<rlim_t>(p.rlimit_as)};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) child_fail(errfd, errno, 1);
  }
  for (const auto& [resource, value] : p.rlimits) {
    struct rlimit rl{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (::setrlimit(resource, &rl) != 0) child_fail(errfd, errno);
  }
  // Signals: the program may block or ignore some (SIGPIPE); a child starts clean.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    if (p.stdio[fd] < 0) continue;
    if (p.stdio[fd] == fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (::dup2(p.stdio[fd], fd) < 0) {
      child_fail(errfd, errno);
    }
  }
  // Nothing else of this program (sockets, store locks, other children's pipes) leaks.
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  // Extra descriptors: moved above the targets (3..63) first, so that one's source is never
  // another's target; dup2 leaves the targets open across exec.
  constexpr int kMaxInherited = 8;
  int moved[kMaxInherited];
  size_t count = p.inherit.size() < kMaxInherited ? p.inherit.size() : kMaxInherited;
  for (size_t i = 0; i < count; ++i) {
    // The error pipe must outlive the targets: it reports a failed exec by staying open.
    if (p.inherit[i].child_fd == errfd) {
      errfd = ::fcntl(errfd, F_DUPFD_CLOEXEC, 64);
      if (errfd < 0) ::_exit(127);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    moved[i] = ::fcntl(p.inherit[i].fd, F_DUPFD_CLOEXEC, 64);
    if (moved[i] < 0) child_fail(errfd, errno);
  }
  for (size_t i = 0; i < count; ++i) {
    if (::dup2(moved[i], p.inherit[i].child_fd) < 0) child_fail(errfd, errno);
  }
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(errfd, errno);
  // Last, so nothing above runs under the filter; the exec itself is the first confined act.
  if (p.confinement) {
    if (int err = p.confinement->apply_in_child(); err != 0) child_fail(errfd, err, 2);
  }
  if (p.child_main) {
    // No exec closes the descriptors marked close-on-exec, so everything but 0-2 and the
    // inherited ones is closed here; that includes the error pipe, which tells the
    // parent the child started.
    int keep[kMaxInherited];
    for (size_t i = 0; i < count; ++i) keep[i] = p.inherit[i].child_fd;
    std::sort(keep, keep + count);
    close_all_but(keep, count);
    ::_exit((*p.child_main)());
  }
  ::execve(p.program.c_str(), argv, envp);
  child_fail(errfd, errno);
}

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(with_system_error(kStartFailure, errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

void forget_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(live_mutex());
  live_children().erase(pid);
}

}  // namespace

bool is_secret_env_name(std::string_view name) {
  return name.rfind("QUELVARIN_API_KEY_", 0) == 0;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> build_child_environment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (is_secret_env_name(std::string_view(entry).substr(0, eq))) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    std::string prefix = name + "=";
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
              out.end());
    out.push_back(prefix + value);
  }
  return out;
}

std::optional<std::filesystem::path> search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// ---- AgentJob ----

namespace {

std::optional<std::filesystem::path> own_cgroup_v2_dir() {
  std::ifstream cg("/proc/self/cgroup");
  std::string line, rel;
  bool found = false;
  while (std::getline(cg, line)) {
    if (line.rfind("0::", 0) == 0) {
      rel = line.substr(3);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  std::ifstream mi("/proc/self/mountinfo");
  while (std::getline(mi, line)) {
    size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, sep));
    std::string id, parent, devno, root, mount;
    head >> id >> parent >> devno >> root >> mount;
    return std::filesystem::path(mount) / std::filesystem::path(rel).relative_path();
  }
  return std::nullopt;
}

bool write_text_file(const std::filesystem::path& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string memory_max_text(uint64_t bytes) { return bytes ? std::to_string(bytes) : "max"; }

}  // namespace

std::shared_ptr<AgentJob> AgentJob::create(uint64_t limit_bytes,
                                           std::optional<std::filesystem::path> cgroup_parent) {
  std::shared_ptr<AgentJob> job(new AgentJob());
  job->limit_ = limit_bytes;
  std::optional<std::filesystem::path> parent =
      cgroup_parent ? cgroup_parent : own_cgroup_v2_dir();
  if (parent) {
    // One leaf per job: a second job of this process must never share (and, when it
    // ends, kill) the first one's members.
    static std::atomic<unsigned> jobs{0};
    std::filesystem::path leaf = *parent / ("quelvarin-agent-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(++jobs));
    bool made = ::mkdir(leaf.c_str(), 0755) == 0;
    if (made && !std::filesystem::exists(leaf / "memory.max")) {
      // A delegated parent may still have the memory controller switched off for its
      // children; it can only be switched on when the parent holds no process itself.
      write_text_file(*parent / "cgroup.subtree_control", "+memory");
    }
    if (made && std::filesystem::exists(leaf / "memory.max") &&
        write_text_file(leaf / "memory.max", memory_max_text(limit_bytes))) {
      job->procs_fd_.reset(::open((leaf / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      if (job->procs_fd_) {
        job->mode_ = Mode::kCgroup;
        job->cgroup_dir_ = leaf;
        return job;
      }
    }
    if (made) ::rmdir(leaf.c_str());
  }
  job->mode_ = Mode::kRlimit;
  return job;
}

AgentJob::~AgentJob() {
  if (mode_ == Mode::kCgroup) {
    // The job ends with its owner: everything still in it is killed.
    write_text_file(cgroup_dir_ / "cgroup.kill", "1");
    procs_fd_.reset();
    ::rmdir(cgroup_dir_.c_str());  // fails while members are still dying; left to the system
  }
}

uint64_t AgentJob::memory_limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

Status AgentJob::set_memory_limit(uint64_t limit_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (mode_ == Mode::kCgroup) {
    if (!write_text_file(cgroup_dir_ / "memory.max", memory_max_text(limit_bytes)))
      return fail(with_system_error("memory.max", errno));
  } else {
    struct rlimit rl{limit_bytes ? static_cast<rlim_t>(limit_bytes) : RLIM_INFINITY,
                     limit_bytes ? static_cast<rlim_t>(limit_bytes) : RLIM_INFINITY};
    // Raising a member's hard limit needs privilege; such a member keeps its lower limit
    // and the new value applies to every later child.
    for (pid_t pid : members_) ::prlimit(pid, RLIMIT_AS, &rl, nullptr);
  }
  limit_ = limit_bytes;
  return {};
}

void AgentJob::add_member(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  members_.push_back(pid);
}

void AgentJob::remove_member(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  members_.erase(std::remove(members_.begin(), members_.end(), pid), members_.end());
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      terminal_(std::move(o.terminal_)),
      exit_code_(std::exchange(o.exit_code_, std::nullopt)),
      job_(std::move(o.job_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    terminal_ = std::move(o.terminal_);
    exit_code_ = std::exchange(o.exit_code_, std::nullopt);
    job_ = std::move(o.job_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ <= 0) return;
  if (!exit_code_) {
    kill_group();
    (void)wait();
  }
  pid_ = -1;
}

void ChildProcess::kill_group() {
  // Only while the leader is unreaped: afterwards its pid may name another group.
  if (pid_ > 0 && !exit_code_) ::kill(-pid_, SIGKILL);
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return std::optional<int>(*exit_code_);
  siginfo_t info{};
  for (;;) {
    // Peek first: the leader stays a zombie, so its pid still names the group below.
    if (::waitid(kPidfdIdType, static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0)
      break;
    if (errno == EINTR) continue;
    return fail(system_error_text(errno));
  }
  if (info.si_pid == 0) return std::optional<int>();
  int code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  // The group ends with its leader: what the child left running dies now, while the
  // group id cannot yet belong to anyone else.
  ::kill(-pid_, SIGKILL);
  siginfo_t reaped{};
  while (::waitid(kPidfdIdType, static_cast<id_t>(pidfd_.get()), &reaped, WEXITED) != 0 &&
         errno == EINTR) {
  }
  exit_code_ = code;
  if (job_) job_->remove_member(pid_);
  forget_child(pid_);
  return std::optional<int>(code);
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  for (;;) {
    struct pollfd pfd{pidfd_.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, -1);
    if (r < 0 && errno != EINTR) return fail(system_error_text(errno));
    auto done = try_wait();
    if (!done.ok()) return std::move(done).take_error();
    if (*done) return **done;
  }
}

Status set_terminal_size(int master_fd, TerminalSize size) {
  struct winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return fail(system_error_text(errno));
  return {};
}

Result<ChildProcess> spawn_child(const SpawnOptions& options) {
  const char* const kStartFailure =
      options.confinement ? qv::kConfinedStartFailure : qv::kStartFailure;
  if (!options.child_main && (options.argv.empty() || options.argv[0].empty()))
    return fail(with_system_error(kStartFailure, ENOENT));

  PreparedChild p;
  p.rlimits = options.rlimits;
  if (options.child_main) {
    p.child_main = &options.child_main;
  } else if (const std::string& name = options.argv[0]; name.find('/') == std::string::npos) {
    auto found = search_path(name);
    if (!found) return fail(with_system_error(kStartFailure, ENOENT));
    p.program = found->string();
  } else {
    std::error_code ec;
    p.program = std::filesystem::absolute(name, ec).string();
    if (ec) p.program = name;
  }
  p.argv = options.argv;
  p.envp = build_child_environment(current_environment(), options.env);
  if (options.cwd) p.cwd = options.cwd->string();
  for (const SpawnOptions::InheritedFd& extra : options.inherit_fds) {
    if (extra.fd < 0 || extra.child_fd < 3 || extra.child_fd >= 64 ||
        options.inherit_fds.size() > 8)
      return fail(with_system_error(kStartFailure, EBADF));
  }
  p.inherit = options.inherit_fds;

  ChildProcess child;
  UniqueFd child_ends[3];
  UniqueFd null_fd;
  UniqueFd terminal_slave;
  StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  if (options.terminal) {
    struct winsize ws{};
    ws.ws_row = options.terminal->rows;
    ws.ws_col = options.terminal->cols;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
      return fail(with_system_error(kStartFailure, errno));
    child.terminal_.reset(master);
    terminal_slave.reset(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    p.terminal = slave;
    for (int fd = 0; fd < 3; ++fd) p.stdio[fd] = slave;
  }
  for (int fd = 0; fd < 3 && !options.terminal; ++fd) {
    switch (modes[fd]) {
      case StdioMode::kInherit:
        p.stdio[fd] = fd;
        break;
      case StdioMode::kNull:
        if (!null_fd) null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return fail(with_system_error(kStartFailure, errno));
        p.stdio[fd] = null_fd.get();
        break;
      case StdioMode::kPipe: {
        UniqueFd r, w;
        QV_TRY(make_pipe(r, w));
        UniqueFd& ours = fd == 0 ? child.stdin_ : fd == 1 ? child.stdout_ : child.stderr_;
        if (fd == 0) {
          ours = std::move(w);
          child_ends[fd] = std::move(r);
        } else {
          ours = std::move(r);
          child_ends[fd] = std::move(w);
        }
        p.stdio[fd] = child_ends[fd].get();
        break;
      }
    }
  }

  std::shared_ptr<AgentJob> job = options.agent_job;
  if (job) {
    p.procs_fd = job->procs_fd();
    if (job->mode() == AgentJob::Mode::kRlimit) p.rlimit_as = job->memory_limit();
  }
  p.confinement = options.confinement.get();

  std::vector<char*> argv;
  for (const std::string& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : p.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  UniqueFd err_read, err_write;
  QV_TRY(make_pipe(err_read, err_write));

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::instance().run([&] {
    std::lock_guard<std::mutex> lock(live_mutex());
    p.parent = ::getpid();
    pid = ::fork();
    if (pid == 0) run_child(p, argv.data(), envp.data(), err_write.get());
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    live_children().insert(pid);
  });
  if (pid < 0) return fail(with_system_error(kStartFailure, fork_errno));
  // Both sides set the group so that it exists whichever runs first. Not for a terminal
  // child: its setsid() would fail once it already led a group.
  if (!options.terminal) ::setpgid(pid, pid);
  err_write.reset();
  for (UniqueFd& end : child_ends) end.reset();
  terminal_slave.reset();

  ChildFailure failure;
  ssize_t n;
  do {
    n = ::read(err_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child(pid);
    if (failure.job == 1) return fail(kJobRefused);
    return fail(with_system_error(kStartFailure, failure.err ? failure.err : EIO));
  }

  child.pid_ = pid;
  child.pidfd_.reset(pidfd_open_compat(pid));
  if (!child.pidfd_) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_child(pid);
    child.pid_ = -1;
    return fail(with_system_error(kStartFailure, err));
  }
  if (job) {
    job->add_member(pid);
    child.job_ = job;
  }
  return child;
}

int reap_orphaned_descendants() {
  std::lock_guard<std::mutex> lock(live_mutex());
  pid_t own_group = ::getpgrp();
  int ended = 0;
  // Ending an orphan hands its own children (when they left its group) to this program
  // in turn, so the sweep repeats until a pass finds nothing; the depth is bounded.
  for (int pass = 0; pass < 16; ++pass) {
    std::vector<pid_t> kids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (dirent* t = ::readdir(tasks)) {
        if (t->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
        pid_t k;
        while (in >> k) kids.push_back(k);
      }
      ::closedir(tasks);
    }
    int this_pass = 0;
    for (pid_t k : kids) {
      if (live_children().count(k)) continue;
      pid_t group = ::getpgid(k);
      // Children that other code started without a group of their own share ours; they
      // are that code's to wait for. An orphan whose group is led by a command still
      // running belongs to that command and ends with it.
      if (group < 0 || group == own_group || live_children().count(group)) continue;
      ::kill(k, SIGKILL);
      if (group == k) ::kill(-group, SIGKILL);
      int status = 0;
      if (::waitpid(k, &status, 0) == k) ++this_pass;
    }
    ended += this_pass;
    if (this_pass == 0) break;
  }
  return ended;
}

void kill_all_children() {
  std::lock_guard<std::mutex> lock(live_mutex());
  for (pid_t pid : live_children()) ::kill(-pid, SIGKILL);
}

}  // namespace qv
