/*
 * Runs a shell command under the platform confinement, so that it can write only to its own folder
 * and a private temporary folder, and answers for the switch that sends commands here.
 * spawn_sandboxed holds one process-wide lock for the whole run. Under it, it creates the
 * temporary folder, builds the confinement, starts the child with both output pipes and gives each
 * pipe to a Pump thread. It then waits on the child in short slices until it exits, times out or
 * is asked to stop. Afterwards it ends the child's group and gives the pumps a bounded drain
 * before a shared stop flag tells them to quit. Every problem with a launched command goes into
 * the output text, not into the call's failure. The switch functions take the same lock for their
 * trial confinement.
 */
#include "tools/process/sandbox.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/confinement.h"
#include "platform/spawn.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kPumpRead = 8192;
// Four bytes per character: the raw bytes kept before repair can still fill kSandboxOutputCap
// characters of multi-byte text. Bytes past this cap are still read from the pipe, then dropped.
constexpr size_t kPumpByteCap = 4 * kSandboxOutputCap;
constexpr milliseconds kPumpIdle{10};
// A slice bounds how late a time-out or a stop request is noticed, at most about 100 ms after it
// happens.
constexpr milliseconds kWaitSlice{100};
// kCleanupWait is how long the child may take to die after its group is killed before a diagnostic
// is recorded. kDrainDeadline is how long the pumps get after that before they are told to stop.
constexpr milliseconds kCleanupWait{5000};
constexpr milliseconds kDrainDeadline{2000};

// Serialises confined runs and the switch's check, from preparing the confinement of a
// folder until its run has ended.
std::mutex& workspace_label_lock() {
  static std::mutex mu;
  return mu;
}

// One output stream of the confined command. It reads only what the pipe announces, so
// it can be told to stop even while a left-over process keeps the pipe open.
class Pump {
 public:
  // The stop flag is held by reference, so it must outlive the pump; spawn_sandboxed declares it
  // before both pumps. The thread starts in the constructor body, after every member is
  // initialised.
  explicit Pump(UniqueFd fd, const std::atomic<bool>& stop) : fd_(std::move(fd)), stop_(stop) {
    thread_ = std::thread([this] { run(); });
  }
  // Joining here means the thread never outlives bytes_ and the other fields it writes.
  ~Pump() { join(); }
  bool finished() const { return finished_.load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Call only after join(), because the thread writes bytes_ and dropped_ without a lock. Example:
  // 2097152 bytes of 'a' keep 1048576 bytes and set dropped_, so the text is cut to 262144
  // characters and the truncation note is added.
  std::string text() const {
    std::string out = utf8_repair(bytes_);
    if (dropped_ || utf8_count(out) > kSandboxOutputCap) {
      out = std::string(utf8_prefix(out, kSandboxOutputCap)) + "\n…（输出已截断）";
    }
    return out;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Each pass waits at most kPumpIdle, asks FIONREAD how much the pipe holds and reads no more
  // than that. So read never blocks, and stop_ is checked every 10 ms even while a leftover writer
  // keeps the pipe open. A stop always ends the pump with error_ set.
  void run() {
    for (;;) {
      if (stop_.load()) {
        error_ = "输出排空超过清理期限，捕获不完整";
        break;
      }
      struct pollfd pfd{fd_.get(), POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(kPumpIdle.count()));
      if (r < 0 && errno != EINTR) {
        error_ = "poll：" + system_error_text(errno);
        break;
      }
      int available = 0;
      if (::ioctl(fd_.get(), FIONREAD, &available) != 0) {
        error_ = "FIONREAD：" + system_error_text(errno);
        break;
      }
      if (available == 0) {
        // Nothing held and every writer gone: the normal end.
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR))) break;
        // A poll time-out with an empty pipe loops back to check stop_ again.
        continue;
      }
      char buf[kPumpRead];
      ssize_t n = ::read(fd_.get(), buf, std::min<size_t>(kPumpRead, static_cast<size_t>(available)));
      // read returning 0 also means the end of the file.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        error_ = "read：" + system_error_text(errno);
        break;
      }
      // bytes_ never grows past kPumpByteCap, so room cannot underflow. Once it is full, keep is 0
      // and reads only drain the pipe.
      size_t room = kPumpByteCap - bytes_.size();
      size_t keep = std::min(room, static_cast<size_t>(n));
      bytes_.append(buf, keep);
      if (keep < static_cast<size_t>(n)) dropped_ = true;
    }
    fd_.reset();
    // finished_ is stored last, after the descriptor is closed, so finished() being true means the
    // thread will write nothing more.
    finished_.store(true);
  }

  UniqueFd fd_;
  const std::atomic<bool>& stop_;
  std::string bytes_;
  bool dropped_ = false;
  std::optional<std::string> error_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The run's private temporary folder: many tools write there, and it must not be the
// shared one (that would be a write outside the working folder). Removed after the run.
class PrivateTemp {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the folder readable by its owner only. On
  // failure path_ stays empty, so the destructor removes nothing.
  Status create() {
    std::string templ = (std::filesystem::temp_directory_path() / "quelvarin-sandbox-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return fail(with_system_error("无法创建沙箱临时目录", errno));
    path_ = templ;
    return {};
  }
  ~PrivateTemp() {
    if (path_.empty()) return;
    std::error_code ec;  // a left-over folder in the temporary area harms nothing
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Returns true only when the child has exited, with its code in `code`. False with `failure` empty
// means the child was still running after `limit`; false with `failure` set means poll or try_wait
// failed. A limit of 0 checks without waiting.
bool wait_for_exit(ChildProcess& child, milliseconds limit, std::optional<int>& code,
                   std::optional<std::string>& failure) {
  struct pollfd pfd{child.wait_fd(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    failure = system_error_text(errno);
    return false;
  }
  // try_wait also runs after a poll time-out, so an exit that lands right at the limit is still
  // seen.
  auto waited = child.try_wait();
  if (!waited.ok()) {
    failure = waited.error();
    return false;
  }
  code = *waited;
  return code.has_value();
}

}  // namespace

SandboxProbe probe_command_sandbox() {
  ConfinementSupport support = probe_confinement();
  SandboxProbe probe;
  probe.available = support.available;
  if (!support.available) {
    probe.reason = support.reason;
  } else {
    // Example: when available, the reason is the capability note, followed by the platform's own
    // remark in full-width parentheses if it gave one.
    probe.reason = kSandboxCapabilityNote;
    if (!support.reason.empty()) probe.reason += "（" + support.reason + "）";
  }
  return probe;
}

void apply_command_sandbox_default(CommandSandboxState& state, std::ostream& err) {
  bool available = probe_command_sandbox().available;
  state.enabled.store(available);
  err << "[quelvarin] 命令沙箱默认状态：" << (available ? "已开启" : "不可用，已关闭") << "\n";
}

Result<CommandOutput> spawn_sandboxed(const SandboxLaunch& launch) {
  auto [program, args] = find_program_on_path(launch.cmd, launch.args);
  std::vector<std::pair<std::string, std::string>> env;
  // timeout_secs has already been capped by effective_timeout_secs; a value of 1 gives 1000 ms.
  const uint64_t timeout_ms = launch.timeout_secs * 1000;

  // The lock is held until return, including the after-scan, so only one confined run or switch
  // trial exists in this process at a time.
  std::lock_guard<std::mutex> label_lock(workspace_label_lock());
  PrivateTemp temp;
  QV_TRY(temp.create());
  // The temporary-folder variables come first. Then come the caller's entries whose names pass
  // is_valid_env_name; other entries are dropped without a message.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, temp.path().string());
  for (const auto& [name, value] : launch.env) {
    if (is_valid_env_name(name)) env.emplace_back(name, value);
  }
  // Write access is granted only to the command folder and the private temporary folder. If the
  // confinement cannot be built, the run is refused; it is never started without confinement.
  auto confinement = Confinement::create({launch.dir, temp.path()});
  if (!confinement.ok()) return fail("无法创建受限令牌：" + confinement.error());

  SpawnOptions spawn;
  spawn.argv.push_back(program);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.cwd = launch.dir;
  spawn.env = std::move(env);
  spawn.stdin_mode = StdioMode::kNull;
  spawn.stdout_mode = StdioMode::kPipe;
  spawn.stderr_mode = StdioMode::kPipe;
  // The confined command stays outside the agent job; its own group is its job.
  spawn.confinement = *confinement;
  auto started = spawn_child(spawn);
  // A failed start is the call's own failure; no pump exists yet, and the temporary folder is
  // removed on return.
  if (!started.ok()) return std::move(started).take_error();
  ChildProcess child = std::move(started).value();

  // The pumps start reading at once, so the child never blocks on a full pipe while this thread
  // waits.
  std::atomic<bool> stop{false};
  Pump out(std::move(child.stdout_pipe()), stop);
  Pump err(std::move(child.stderr_pipe()), stop);

  std::vector<std::string> diagnostics;
  bool timed_out = false, cancelled = false, ended = false;
  std::optional<int> exit_code;
  const auto start = Clock::now();
  for (;;) {
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    // left is what remains of the time-out, never below 0. At 0 the wait only checks, and the
    // time-out test below ends the loop. Example: with 1000 ms and 950 ms elapsed, the slice is 50
    // ms.
    milliseconds left{elapsed.count() >= static_cast<int64_t>(timeout_ms)
                          ? 0
                          : static_cast<int64_t>(timeout_ms) - elapsed.count()};
    std::optional<std::string> failure;
    if (wait_for_exit(child, std::min(kWaitSlice, left), exit_code, failure)) {
      ended = true;
      break;
    }
    if (failure) {
      diagnostics.push_back("等待沙箱命令失败：" + *failure);
      break;
    }
    // elapsed is measured again after the wait, so the slice just spent counts toward the
    // time-out.
    elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (elapsed.count() >= static_cast<int64_t>(timeout_ms)) {
      timed_out = true;
      break;
    }
    // The cancel flag may be null; it is checked only between slices.
    if (launch.cancel && launch.cancel->load()) {
      cancelled = true;
      break;
    }
  }

  // Ending the group ends everything the command started that stayed in it; orphans that
  // left it come back to this program and are ended too.
  child.kill_group();
  // kill_group runs after every ending, a normal exit included. If the child had not exited yet,
  // this waits up to kCleanupWait; without a confirmed exit, no exit code is reported.
  if (!ended) {
    std::optional<std::string> failure;
    if (wait_for_exit(child, kCleanupWait, exit_code, failure)) {
      ended = true;
    } else if (failure) {
      diagnostics.push_back("清理沙箱命令进程失败：" + *failure);
    } else {
      diagnostics.push_back("清理等待超时，未确认进程终止");
    }
    if (!ended) exit_code.reset();
  }
  reap_orphaned_descendants();

  // Pumps normally finish once every writer is gone. A writer that outlives the drain deadline
  // makes stop end each unfinished pump with an error, which becomes a diagnostic and turns
  // success off.
  auto drain_until = Clock::now() + kDrainDeadline;
  while (!(out.finished() && err.finished()) && Clock::now() < drain_until)
    std::this_thread::sleep_for(kPumpIdle);
  stop.store(true);
  out.join();
  err.join();
  if (out.error()) diagnostics.push_back("stdout：" + *out.error());
  if (err.error()) diagnostics.push_back("stderr：" + *err.error());

  std::string stdout_text = out.text();
  std::string stderr_text = err.text();
  // The time-out note is in milliseconds and replaces stderr only when stderr is blank; otherwise
  // the command's own stderr stands. Example: a 1 s limit on `sleep 30` gives the 1000 ms note.
  if (timed_out && blank_text(stderr_text))
    stderr_text = "命令超过 " + std::to_string(timeout_ms) + " ms 未结束，已请求终止";

  CommandOutput output;
  // The silent-failure note needs a nonzero exit, no time-out, no stop, no diagnostics and both
  // outputs empty; `exit 5` on its own is such a case.
  if (exit_code && *exit_code != 0 && !timed_out && !cancelled && diagnostics.empty() &&
      stdout_text.empty() && stderr_text.empty()) {
    // The command is never run again without the sandbox to find out why.
    stderr_text = "[Quelvarin 宿主诊断] 受限进程退出码 " + std::to_string(*exit_code) +
                  "，未产生标准输出或错误输出；原因未确定，未自动改为普通权限执行。";
  }
  if (launch.workspace_root && launch.before) {
    // The after-scan gets a fresh, unset flag, so a stop request that ended the run does not also
    // cut this scan short. With no scanner, the changes carry the "unavailable" reason.
    WorkspaceScan after =
        launch.scanner ? launch.scanner(*launch.workspace_root, std::make_shared<std::atomic<bool>>(false))
                       : WorkspaceScan{{}, std::string("工作区文件检测不可用")};
    output.workspace_changes = finish_workspace_changes(*launch.before, after);
  }
  // The stop note is added last so that it leads stderr; diagnostics follow at the end, one
  // bracketed line each.
  if (cancelled) stderr_text = "命令已按停止请求终止。\n" + stderr_text;
  for (const std::string& d : diagnostics) stderr_text += "\n[Quelvarin 宿主诊断：" + d + "]";
  // exit_code is optional and an absent code never equals 0, so an end that was never confirmed is
  // never a success.
  output.success = exit_code == 0 && !timed_out && !cancelled && diagnostics.empty();
  output.cancelled = cancelled;
  output.exit_code = exit_code;
  output.stdout_text = std::move(stdout_text);
  output.stderr_text = std::move(stderr_text);
  return output;
}

OrderedJson command_sandbox_status(const CommandSandboxState& state) {
  // The probe runs afresh on every call, and the switch is read without the lock.
  SandboxProbe probe = probe_command_sandbox();
  OrderedJson j;
  j["available"] = probe.available;
  j["reason"] = probe.reason;
  j["enabled"] = state.enabled.load();
  j["capability_note"] = kSandboxCapabilityNote;
  j["failure_policy"] = "refuse";
  return j;
}

OrderedJson command_sandbox_set_enabled(CommandSandboxState& state, const TaskWorkspace* workspace,
                                        bool enabled) {
  // Turning the switch off always applies and needs nothing else. Turning it on checks, in order:
  // a workspace exists, its root resolves, the probe is available, and a trial confinement of the
  // root succeeds. The first failure answers applied false with its reason and leaves state
  // untouched.
  auto answer = [](bool on, bool applied, std::optional<std::string> reason) {
    OrderedJson j;
    j["enabled"] = on;
    j["applied"] = applied;
    j["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
    return j;
  };
  if (!enabled) {
    state.enabled.store(false);
    return answer(false, true, std::nullopt);
  }
  if (!workspace) return answer(false, false, std::string("无法解析当前工作区：未授权任务工作区"));
  auto root = workspace->resolve_task_workspace(std::nullopt);
  if (!root.ok()) return answer(false, false, "无法解析当前工作区：" + root.error());
  SandboxProbe probe = probe_command_sandbox();
  if (!probe.available) return answer(false, false, "命令沙箱不可用，已拒绝执行：" + probe.reason);
  {
    // The workspace folder must take a confinement rule, as each run's folder will.
    std::lock_guard<std::mutex> lock(workspace_label_lock());
    // The trial confinement is dropped at the end of the block. Holding the lock keeps it from
    // overlapping a running command's confinement.
    auto trial = Confinement::create({*root});
    if (!trial.ok()) return answer(false, false, "无法授权工作区完整性标签：" + trial.error());
  }
  state.enabled.store(true);
  return answer(true, true, std::nullopt);
}

}  // namespace qv
