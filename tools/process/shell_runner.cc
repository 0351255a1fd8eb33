/*
 * Validates one shell command and runs it inside the task workspace, capturing both output streams
 * up to a cap and optionally reporting which workspace files changed. run_shell_command checks
 * cancellation, the command text and the workspace, resolves the working folder and takes a
 * before-scan. It then either hands the request to spawn_sandboxed, or starts the child in its own
 * process group and loops on exit, stop and time-out while pump reads both pipes. After the end it
 * kills the group, reaps orphans, drains the pipes for a short grace period and builds a
 * CommandOutput, which command_result_json turns into the reply. A scanner registered through
 * set_workspace_change_scanner is shared process-wide under a mutex and used when the context
 * brings none.
 */
#include "tools/process/shell_runner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "tools/process/sandbox.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// kPollSlice bounds how late a stop or time-out is seen; kReaderGrace bounds the whole drain after
// the end.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr auto kReaderGrace = std::chrono::milliseconds(250);
constexpr size_t kReadChunk = 8192;

std::mutex& scanner_mutex() {
  static std::mutex mu;
  return mu;
}
WorkspaceScanner& registered_scanner() {
  static WorkspaceScanner scanner;
  return scanner;
}

// The Unicode White_Space code points, tested on decoded code points rather than bytes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Returned both before any validation and after the before-scan; no exit code is set.
CommandOutput cancelled_before_start() {
  CommandOutput out;
  out.cancelled = true;
  out.stderr_text = "命令已取消，尚未启动。";
  return out;
}

// One output stream of the child: the first 1 MiB is kept, the rest is read and dropped
// so the child never blocks on a full pipe.
struct PipeCapture {
  UniqueFd fd;
  std::string output;
  bool truncated = false;
  std::optional<std::string> read_error;
  bool finished = false;

  // One read of up to 8192 bytes per call, made only after poll reports the descriptor ready.
  // EINTR and EAGAIN leave the capture open for the next pump; an error or the end of the file
  // closes it.
  void read_available() {
    char buf[kReadChunk];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      read_error = system_error_text(errno);
      finish();
      return;
    }
    if (n == 0) {
      finish();
      return;
    }
    // output never grows past kCommandOutputCap, so room cannot underflow. Past the cap each chunk
    // is still read, which keeps the pipe drained.
    size_t room = kCommandOutputCap - output.size();
    size_t keep = std::min(room, static_cast<size_t>(n));
    output.append(buf, keep);
    if (keep < static_cast<size_t>(n)) truncated = true;
  }
  // Resetting fd takes the capture out of later polls, since pump skips finished captures.
  void finish() {
    finished = true;
    fd.reset();
  }
  bool closed_cleanly() const { return finished && !read_error; }

  // The notes are appended in a fixed order: truncation, then read error, then a pipe that never
  // closed.
  std::string text() const {
    std::string out = utf8_repair(output);
    if (truncated) out += "\n[Quelvarin：输出超过 1 MiB，后续内容已截断，但管道已持续排空]\n";
    if (read_error) out += "\n[Quelvarin：读取命令输出失败：" + *read_error + "]\n";
    if (!finished) out += "\n[Quelvarin：输出管道尚未关闭，结果可能不完整；请检查后台子进程]\n";
    return out;
  }
};

// Waits up to `limit` for readable data on the open captures (and the child's exit fd
// when given), then reads what arrived.
void pump(PipeCapture& out, PipeCapture& err, int wait_fd, std::chrono::milliseconds limit) {
  // The child's exit descriptor is polled only to wake the poll when the child exits. Its owners
  // slot stays null, so nothing is read from it. r <= 0 covers both a time-out and a poll error;
  // either leaves things for the next call.
  struct pollfd fds[3];
  PipeCapture* owners[3] = {nullptr, nullptr, nullptr};
  nfds_t n = 0;
  for (PipeCapture* c : {&out, &err}) {
    if (c->finished) continue;
    fds[n] = {c->fd.get(), POLLIN, 0};
    owners[n++] = c;
  }
  if (wait_fd >= 0) fds[n++] = {wait_fd, POLLIN, 0};
  if (n == 0) return;
  int r = ::poll(fds, n, static_cast<int>(limit.count()));
  if (r <= 0) return;
  for (nfds_t i = 0; i < n; ++i) {
    // POLLHUP and POLLERR also trigger a read, so that read sees the end of the file or the error
    // and finishes the capture.
    if (owners[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) owners[i]->read_available();
  }
}

// Polls in 5 ms steps, without the exit descriptor, for at most kReaderGrace. A capture still open
// after that keeps finished false, and its text says so.
void drain_after_end(PipeCapture& out, PipeCapture& err) {
  auto deadline = Clock::now() + kReaderGrace;
  while (!(out.finished && err.finished)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pump(out, err, -1, std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5)));
  }
}

}  // namespace

// utf8_decode returns one code point per step and advances pos; empty text counts as blank.
// Example: text made only of U+3000 and spaces is blank.
bool blank_text(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(utf8_decode(text, pos))) return false;
  }
  return true;
}

void set_workspace_change_scanner(WorkspaceScanner scanner) {
  std::lock_guard<std::mutex> lock(scanner_mutex());
  registered_scanner() = std::move(scanner);
}

// Accepts 1 to 64 characters of A–Z, 0–9 and underscore; lower-case letters fail the check.
bool is_valid_env_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An absent value means the default, 0 becomes 1, and anything above kMaxCommandTimeoutSecs is
// capped.
uint64_t effective_timeout_secs(std::optional<uint64_t> requested) {
  uint64_t secs = requested.value_or(kDefaultCommandTimeoutSecs);
  if (secs == 0) secs = 1;
  return std::min(secs, kMaxCommandTimeoutSecs);
}

std::pair<std::string, std::vector<std::string>> find_program_on_path(
    const std::string& cmd, const std::vector<std::string>& args) {
  // With no args, cmd is a shell line for /bin/sh -c. With args, a bare name is searched on PATH
  // and kept as given if not found; a name containing a slash is made absolute, or kept as given
  // if that fails.
  if (args.empty()) return {"/bin/sh", {"-c", cmd}};
  if (cmd.find('/') == std::string::npos) {
    if (auto found = search_path(cmd)) return {found->string(), args};
    return {cmd, args};
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(cmd, ec);
  return {ec ? cmd : abs.string(), args};
}

// A path counts if its fingerprint differs; if it vanished and the after-scan is complete; or if
// it is new and the before-scan is complete. std::set sorts the paths and removes duplicates.
// Example: before {a:1, b:2}, after {a:1, c:3}, both complete, gives paths [b, c] and total 2.
WorkspaceChanges finish_workspace_changes(const WorkspaceScan& before, const WorkspaceScan& after) {
  std::set<std::string> kept;
  for (const auto& [path, fp] : before.files) {
    auto it = after.files.find(path);
    if (it != after.files.end() ? it->second != fp : !after.reason) kept.insert(path);
  }
  for (const auto& [path, fp] : after.files) {
    if (!before.files.count(path) && !before.reason) kept.insert(path);
  }
  WorkspaceChanges changes;
  changes.total = kept.size();
  for (const std::string& p : kept) {
    // total counts every changed path, while paths keeps only the first kMaxWorkspaceChangePaths
    // in sorted order.
    if (changes.paths.size() == kMaxWorkspaceChangePaths) break;
    changes.paths.push_back(p);
  }
  // The before-scan's reason is reported in preference to the after-scan's.
  changes.reason = before.reason ? before.reason : after.reason;
  changes.complete = !before.reason && !after.reason;
  return changes;
}

Result<CommandOutput> run_shell_command(const ShellCommandRequest& request,
                                        const ShellRunContext& context) {
  // The cancel flag may be null, which counts as not cancelled.
  auto cancelled = [&] { return context.cancel && context.cancel->load(); };
  // Cancellation is checked first, so a cancelled request gets the not-started output even when it
  // is otherwise invalid.
  if (cancelled()) return cancelled_before_start();
  if (blank_text(request.cmd)) return fail("命令不能为空");
  if (!context.workspace) return fail("未授权任务工作区，拒绝执行命令");

  // With a cwd, the folder is that path inside the workspace; without one, it is the task root.
  // The stat then requires an existing directory.
  Result<std::filesystem::path> dir =
      request.cwd ? context.workspace->resolve_workspace_file(request.workspace_path, *request.cwd)
                  : context.workspace->resolve_task_workspace(request.workspace_path);
  if (!dir.ok()) return std::move(dir).take_error();
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("命令工作目录必须是当前工作区内的目录");

  // These spawn options serve only the unconfined path; the sandbox branch resolves the program
  // again from the raw request.
  auto [program, args] = find_program_on_path(request.cmd, request.args);
  SpawnOptions spawn;
  spawn.argv.push_back(program);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.cwd = *dir;
  for (const auto& [name, value] : request.env) {
    // Names outside the safe form are dropped without a message.
    if (is_valid_env_name(name)) spawn.env.emplace_back(name, value);
  }
  spawn.stdin_mode = StdioMode::kNull;
  spawn.stdout_mode = StdioMode::kPipe;
  spawn.stderr_mode = StdioMode::kPipe;
  // Both paths use this capped time-out.
  const uint64_t timeout = effective_timeout_secs(request.timeout_secs);

  std::optional<std::filesystem::path> scan_root;
  // A scanner from the context comes first; otherwise the registered one is copied under its
  // mutex, so a concurrent registration cannot change it mid-run.
  WorkspaceScanner scanner = context.scanner;
  if (!scanner) {
    std::lock_guard<std::mutex> lock(scanner_mutex());
    scanner = registered_scanner();
  }
  std::optional<WorkspaceScan> before;
  // scan_root is set only when changes are tracked, so launch.workspace_root stays empty
  // otherwise. The before-scan honours the request's cancel flag.
  if (request.track_workspace_changes) {
    auto root = context.workspace->resolve_task_workspace(request.workspace_path);
    if (!root.ok()) return std::move(root).take_error();
    scan_root = *root;
    if (scanner) {
      before = scanner(*scan_root, context.cancel);
    } else {
      before = WorkspaceScan{{}, std::string("工作区文件检测不可用")};
    }
  }
  // Checked again because the before-scan may have taken a while.
  if (cancelled()) return cancelled_before_start();

  if (request.sandbox) {
    SandboxLaunch launch;
    launch.dir = *dir;
    launch.cmd = request.cmd;
    launch.args = request.args;
    // The env is passed raw; spawn_sandboxed filters the names itself.
    launch.env = request.env;
    launch.timeout_secs = timeout;
    launch.workspace_root = scan_root;
    launch.before = std::move(before);
    launch.scanner = scanner;
    launch.cancel = context.cancel;
    return spawn_sandboxed(launch);
  }

  // Without resources in the context, the process-wide default is used.
  ResourceState& resources = context.resources ? *context.resources : default_resource_state();
  auto launched = spawn_with_process_group(std::move(spawn), resources);
  if (!launched.ok()) return std::move(launched).take_error();
  ChildProcess child = std::move(launched).value();

  PipeCapture out, err;
  out.fd = std::move(child.stdout_pipe());
  err.fd = std::move(child.stderr_pipe());
  const auto start = Clock::now();

  enum class End { kExited, kStopped, kTimedOut } end;
  int exit_status = 0;
  for (;;) {
    // Each pass checks exit, then stop, then time-out, so an exit seen in the same pass wins.
    auto waited = child.try_wait();
    if (!waited.ok()) return fail("无法等待命令完成：" + waited.error());
    if (*waited) {
      exit_status = **waited;
      end = End::kExited;
      break;
    }
    if (cancelled()) {
      end = End::kStopped;
      break;
    }
    auto elapsed = Clock::now() - start;
    // Counted in whole seconds: with a time-out of 1, the loop ends once a full second has
    // elapsed.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >=
        static_cast<int64_t>(timeout)) {
      end = End::kTimedOut;
      break;
    }
    auto until_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(timeout) - elapsed);
    // The slice is clamped to 1–50 ms; with 30 ms left it polls for 30 ms. Polling the exit
    // descriptor as well wakes the loop as soon as the child ends.
    pump(out, err, child.wait_fd(),
         std::clamp<std::chrono::milliseconds>(until_timeout, std::chrono::milliseconds(1),
                                               kPollSlice));
  }

  // Ending the command's group kills what it left running in the background; orphans
  // that left the group come back to this program and are ended as well.
  child.kill_group();
  CommandOutput output;
  if (end == End::kExited) {
    reap_orphaned_descendants();
    drain_after_end(out, err);
    output.exit_code = exit_status;
    // Success also needs both pipes closed cleanly: a read error, or a pipe still open after the
    // grace period, turns it off even on exit 0.
    output.success = exit_status == 0 && out.closed_cleanly() && err.closed_cleanly();
    output.stdout_text = out.text();
    output.stderr_text = err.text();
  } else {
    // After a stop or time-out the kill has already been sent, so wait blocks until the child is
    // gone and returns its status.
    auto status = child.wait();
    if (!status.ok()) return fail("无法终止命令：" + status.error());
    reap_orphaned_descendants();
    drain_after_end(out, err);
    output.exit_code = *status;
    output.cancelled = end == End::kStopped;
    output.stdout_text = out.text();
    std::string note = end == End::kStopped
                           ? std::string("命令已按停止请求终止。")
                           : "命令超过 " + std::to_string(timeout) + " 秒，已终止。";
    // The stop or time-out note comes first, followed by whatever the command wrote to stderr.
    output.stderr_text = note + "\n" + err.text();
  }
  if (before) {
    // The after-scan gets a fresh, unset flag, so a stop request cannot cut it short.
    WorkspaceScan after = scanner ? scanner(*scan_root, std::make_shared<std::atomic<bool>>(false))
                                  : WorkspaceScan{{}, std::string("工作区文件检测不可用")};
    output.workspace_changes = finish_workspace_changes(*before, after);
  }
  return output;
}

OrderedJson command_result_json(const CommandOutput& output) {
  // Keys come in a fixed order. exit_code is null when there is none, workspace_changes appears
  // only when changes were tracked, and its reason only when one is set.
  OrderedJson j;
  j["success"] = output.success;
  j["cancelled"] = output.cancelled;
  j["stdout"] = output.stdout_text;
  j["stderr"] = output.stderr_text;
  j["exit_code"] = output.exit_code ? OrderedJson(*output.exit_code) : OrderedJson(nullptr);
  if (output.workspace_changes) {
    const WorkspaceChanges& c = *output.workspace_changes;
    OrderedJson w;
    w["paths"] = c.paths;
    w["total"] = c.total;
    w["complete"] = c.complete;
    if (c.reason) w["reason"] = *c.reason;
    j["workspace_changes"] = std::move(w);
  }
  return j;
}

}  // namespace qv
