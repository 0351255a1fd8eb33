/*
 * Starts long-running children in their own process groups, on pipes or on a pseudo-terminal, and
 * keeps them in ProcessState maps under generated ids. Each start launches one reader thread per
 * output stream, which copies into a capped OutputBuffer until the stream ends or the entry's stop
 * flag is set. Status, input, resize and stop look an entry up by id and then work under its
 * mutex. A write takes that mutex only to check the child and fetch its descriptor, then writes
 * under input_mu. Stopping kills the group and waits, but leaves the entry in its map.
 */
#include "tools/process/managed_process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/sys_error.h"
#include "common/utf8.h"

namespace qv {

namespace {

constexpr size_t kReaderChunk = 4096;
// A destructor joining a reader may wait up to this long after setting the stop flag.
constexpr int kReaderPollMs = 200;  // how soon a reader notices it is no longer wanted

constexpr const char kNotFound[] = "找不到该托管进程";
constexpr const char kSpawnPrefix[] = "无法启动命令：";

// Reads one output stream of a managed child into its buffer until the stream ends (a
// terminal's master reads EIO once no process holds the terminal) or the entry is gone.
void read_into(int fd, std::shared_ptr<OutputBuffer> buffer, std::shared_ptr<std::atomic<bool>> stop) {
  char buf[kReaderChunk];
  while (!stop->load()) {
    struct pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, kReaderPollMs);
    // An interrupted poll is retried; any other poll error ends the reader.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    // A timeout only rechecks the stop flag.
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero bytes means end of stream; any error other than EINTR or EAGAIN ends the reader too,
    // and what was read so far stays in the buffer.
    if (n <= 0) return;
    buffer->append(buf, static_cast<size_t>(n));
  }
}

// Writes everything to a pipe or terminal. A pipe whose reader is gone answers EPIPE;
// the SIGPIPE that comes with it is held back and consumed here, so it can never end
// this program.
Status write_input(int fd, std::string_view data) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = 0;
  size_t done = 0;
  // Loops over short writes, since one write can accept fewer bytes than asked.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The blocked SIGPIPE stays pending; a zero-timeout sigtimedwait takes it before the old mask is
  // restored, because restoring the mask with it still pending would deliver it.
  if (err == EPIPE) {
    struct timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // Bytes written before the failure stay written; the caller gets only the error text.
  if (err) return fail(system_error_text(err));
  return {};
}

// The input, then the line end when asked for; each failure under its own message.
Status write_line(int fd, const std::string& input, bool append_newline, const char* newline,
                  const char* write_failure, const char* newline_failure) {
  // The line end goes out as a separate write, so a failure between the two leaves the input
  // without its line end.
  if (auto w = write_input(fd, input); !w.ok()) return fail(write_failure + w.error());
  if (append_newline) {
    if (auto w = write_input(fd, newline); !w.ok()) return fail(newline_failure + w.error());
  }
  return {};
}

// A missing value gives the fallback; any other is clamped before narrowing, so the cast cannot
// wrap: rows 1 in 2..500 gives 2, cols 5000 in 10..1000 gives 1000.
uint16_t clamp_size(std::optional<int64_t> value, int64_t low, int64_t high, uint16_t fallback) {
  if (!value) return fallback;
  return static_cast<uint16_t>(std::clamp(*value, low, high));
}

std::string trim_space(const std::string& text) {
  size_t b = 0, e = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  // Text that is all whitespace gives an empty string, so "   " becomes "".
  return text.substr(b, e - b);
}

// The text of a spawn failure without the spawner's own prefix.
std::string spawn_failure_text(const std::string& message) {
  // rfind from position 0 is a starts-with test; sizeof counts the terminating NUL, hence the
  // minus one.
  if (message.rfind(kSpawnPrefix, 0) == 0) return message.substr(sizeof(kSpawnPrefix) - 1);
  return message;
}

// The status; the caller holds the entry's mutex. Seeing the child ended also ends
// whatever it left running in its group.
Result<OrderedJson> status_locked(const std::string& id, ManagedProcess& p, const char* check_failure) {
  auto exited = p.child->try_wait();
  if (!exited.ok()) return fail(check_failure + exited.error());
  OrderedJson j;
  j["id"] = id;
  j["pid"] = p.child->pid();
  j["running"] = !exited->has_value();
  // exit_code stays null while the child runs.
  j["exit_code"] = exited->has_value() ? OrderedJson(**exited) : OrderedJson(nullptr);
  j["stdout"] = p.stdout_buffer->text();
  // A terminal merges both streams into stdout_buffer, so its stderr is always reported empty.
  j["stderr"] = p.pty ? std::string() : p.stderr_buffer->text();
  j["pty"] = p.pty;
  j["rows"] = p.pty ? OrderedJson(p.rows) : OrderedJson(nullptr);
  j["cols"] = p.pty ? OrderedJson(p.cols) : OrderedJson(nullptr);
  return j;
}

Result<OrderedJson> status_of(const std::string& id, ManagedProcess& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  return status_locked(id, p, p.pty ? "无法读取 PTY 状态: " : "无法读取进程状态: ");
}

// Copies the shared pointer out under the map mutex, so the entry stays alive after the lock is
// released, even once shutdown has swapped the map out.
std::shared_ptr<ManagedProcess> find_in(std::mutex& mu, std::map<std::string, std::shared_ptr<ManagedProcess>>& map,
                                        const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

// The terminal map first, then the process map, never both at once.
std::shared_ptr<ManagedProcess> find_any(ProcessState& state, const std::string& id) {
  if (auto p = find_in(state.ptys_mu, state.ptys, id)) return p;
  return find_in(state.processes_mu, state.processes, id);
}

Result<OrderedJson> stop_entry(const std::string& id, ManagedProcess& p) {
  std::lock_guard<std::mutex> lock(p.mu);
  // An already-ended child is not killed again; after kill_group, wait reaps the child so the
  // status can show its exit code.
  if (!p.child->exited()) {
    p.child->kill_group();
    auto waited = p.child->wait();
    // A terminal's wait failure is passed on without a prefix.
    if (!waited.ok()) return fail(p.pty ? waited.error() : "无法等待进程清理: " + waited.error());
  }
  return status_locked(id, p, p.pty ? "无法读取 PTY 状态: " : "无法读取进程状态: ");
}

}  // namespace

// Keeps only the newest kProcessOutputCap bytes by erasing from the front: 1 MiB of output leaves
// the last 524,288 bytes, and a sequence cut at the front is replaced by text().
void OutputBuffer::append(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  bytes_.append(data, size);
  if (bytes_.size() > kProcessOutputCap) bytes_.erase(0, bytes_.size() - kProcessOutputCap);
}

std::string OutputBuffer::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Decodes a fresh copy on each call; the stored bytes stay raw.
  return utf8_repair(bytes_);
}

ManagedProcess::~ManagedProcess() {
  // Joining is required, because destroying a joinable std::thread terminates the program; the
  // flag lets each reader leave within one poll period.
  stop_readers->store(true);
  for (std::thread& t : readers) {
    if (t.joinable()) t.join();
  }
  // The child's own destructor ends its group and reaps it.
}

ProcessState::~ProcessState() { shutdown_process_state(*this); }

// Each map is emptied by a swap under its own mutex, and the entries are stopped outside it, so
// waiting on children never holds a map mutex; later lookups find nothing.
void shutdown_process_state(ProcessState& state) {
  std::map<std::string, std::shared_ptr<ManagedProcess>> processes, ptys;
  {
    std::lock_guard<std::mutex> lock(state.processes_mu);
    processes.swap(state.processes);
  }
  for (auto& [id, p] : processes) (void)stop_entry(id, *p);  // failures change nothing at exit
  {
    std::lock_guard<std::mutex> lock(state.ptys_mu);
    ptys.swap(state.ptys);
  }
  for (auto& [id, p] : ptys) (void)stop_entry(id, *p);
}

Result<StartProcessRequest> read_start_process_args(const Json& args) {
  const Error invalid = fail("命令参数类型无效");
  if (!args.is_object()) return invalid;
  // Missing or null optional members keep their defaults; one present member of the wrong type
  // fails the whole request.
  StartProcessRequest r;
  auto cmd = args.find("cmd");
  if (cmd == args.end() || !cmd->is_string()) return invalid;
  r.cmd = cmd->get<std::string>();
  if (auto a = args.find("args"); a != args.end() && !a->is_null()) {
    if (!a->is_array()) return invalid;
    for (const Json& item : *a) {
      if (!item.is_string()) return invalid;
      r.args.push_back(item.get<std::string>());
    }
  }
  // Each pair holds a key and a pointer into `r`, so one loop fills both strings.
  for (auto [key, slot] : {std::pair{"cwd", &r.cwd}, std::pair{"workspacePath", &r.workspace_path}}) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid;
    *slot = it->get<std::string>();
  }
  if (auto p = args.find("pty"); p != args.end() && !p->is_null()) {
    if (!p->is_boolean()) return invalid;
    r.pty = p->get<bool>();
  }
  for (auto [key, slot] : {std::pair{"rows", &r.rows}, std::pair{"cols", &r.cols}}) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    // Any integer is accepted here; clamping happens at spawn and at resize.
    if (!it->is_number_integer()) return invalid;
    *slot = it->get<int64_t>();
  }
  return r;
}

Result<OrderedJson> spawn_managed_process(ProcessState& state, const TaskWorkspace* workspace,
                                          ResourceState& resources, const StartProcessRequest& request) {
  // Only the program name is trimmed, so "  echo  " runs echo; the arguments stay as given.
  std::string program = trim_space(request.cmd);
  if (program.empty() || program.find_first_of("\r\n") != std::string::npos)
    return fail("程序名不能为空或包含换行");
  if (!workspace) return fail("未授权任务工作区，拒绝启动进程");
  // An explicit cwd is resolved inside the workspace, otherwise the task workspace itself is used;
  // the stat below then requires a directory, so a cwd naming a regular file fails.
  Result<std::filesystem::path> dir =
      request.cwd ? workspace->resolve_workspace_file(request.workspace_path, *request.cwd)
                  : workspace->resolve_task_workspace(request.workspace_path);
  if (!dir.ok()) return std::move(dir).take_error();
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("进程工作目录必须是工作区内的目录");

  SpawnOptions spawn;
  // The trimmed program is argv[0], and the request's arguments follow unchanged.
  spawn.argv.push_back(program);
  spawn.argv.insert(spawn.argv.end(), request.args.begin(), request.args.end());
  spawn.cwd = *dir;
  auto entry = std::make_shared<ManagedProcess>();
  if (request.pty) {
    entry->pty = true;
    // Rows are clamped to 2..500 and cols to 10..1000, defaulting to 24 and 120.
    entry->rows = clamp_size(request.rows, 2, 500, kDefaultPtyRows);
    entry->cols = clamp_size(request.cols, 10, 1000, kDefaultPtyCols);
    spawn.terminal = TerminalSize{entry->rows, entry->cols};
    // A terminal program needs to know what it talks to; ours speaks the VT sequences
    // of an xterm. A TERM of the program's own environment is kept.
    if (!std::getenv("TERM")) spawn.env.emplace_back("TERM", "xterm-256color");
    auto started = spawn_with_process_group(std::move(spawn), resources);
    // The spawner's prefix is stripped so the message carries only this prefix, for example ending
    // in "No such file or directory".
    if (!started.ok()) return fail("无法在 PTY 中启动进程: " + spawn_failure_text(started.error()));
    entry->child = std::move(started).value();
    // One reader on the terminal descriptor feeds stdout_buffer, and stderr_buffer stays empty.
    entry->readers.emplace_back(read_into, entry->child->terminal().get(), entry->stdout_buffer,
                                entry->stop_readers);
    // fetch_add returns the old value, so the first id is 1; pipe and terminal ids share the
    // counter, so a pipe start and then a terminal start give process-1 and pty-2.
    std::string id = "pty-" + std::to_string(state.id_counter.fetch_add(1) + 1);
    {
      std::lock_guard<std::mutex> lock(state.ptys_mu);
      // The entry is published only after its child and readers exist, so a lookup never sees it
      // half built.
      state.ptys[id] = entry;
    }
    return status_of(id, *entry);
  }

  spawn.stdin_mode = StdioMode::kPipe;
  spawn.stdout_mode = StdioMode::kPipe;
  spawn.stderr_mode = StdioMode::kPipe;
  auto started = spawn_with_process_group(std::move(spawn), resources);
  // A pipe start's spawn error is returned unchanged, with the spawner's prefix.
  if (!started.ok()) return std::move(started).take_error();
  entry->child = std::move(started).value();
  entry->readers.emplace_back(read_into, entry->child->stdout_pipe().get(), entry->stdout_buffer,
                              entry->stop_readers);
  entry->readers.emplace_back(read_into, entry->child->stderr_pipe().get(), entry->stderr_buffer,
                              entry->stop_readers);
  std::string id = "process-" + std::to_string(state.id_counter.fetch_add(1) + 1);
  {
    std::lock_guard<std::mutex> lock(state.processes_mu);
    state.processes[id] = entry;
  }
  // Built without polling the child or its buffers, so this answer always shows a running child
  // with empty output.
  OrderedJson j;
  j["id"] = id;
  j["pid"] = entry->child->pid();
  j["running"] = true;
  j["exit_code"] = nullptr;
  j["stdout"] = "";
  j["stderr"] = "";
  j["pty"] = false;
  j["rows"] = nullptr;
  j["cols"] = nullptr;
  return j;
}

Result<OrderedJson> process_status(ProcessState& state, const std::string& id) {
  auto p = find_any(state, id);
  if (!p) return fail(kNotFound);
  return status_of(id, *p);
}

Result<OrderedJson> write_process_input(ProcessState& state, const std::string& id,
                                        const std::string& input, bool append_newline) {
  // The limit is checked before the lookup: 65,536 bytes pass and 65,537 fail, even for an unknown
  // id.
  if (input.size() > kMaxProcessInput) return fail("单次进程输入不能超过 64 KiB");
  if (auto session = find_in(state.ptys_mu, state.ptys, id)) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(session->mu);
      auto exited = session->child->try_wait();
      if (!exited.ok()) return fail("无法读取 PTY 状态: " + exited.error());
      // A child that has already exited is refused before any write.
      if (exited->has_value()) return fail("PTY 进程已经退出");
      fd = session->child->terminal().get();
    }
    {
      // Not under the entry's mutex: a terminal whose program reads nothing can hold a
      // write, and its status must stay readable meanwhile.
      std::lock_guard<std::mutex> lock(session->input_mu);
      // Terminals get a carriage return as the line end, pipes a line feed.
      QV_TRY(write_line(fd, input, append_newline, "\r", "写入 PTY 失败: ", "写入 PTY 换行失败: "));
    }
    return status_of(id, *session);
  }
  auto p = find_in(state.processes_mu, state.processes, id);
  if (!p) return fail(kNotFound);
  int fd;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    auto exited = p->child->try_wait();
    if (!exited.ok()) return fail(exited.error());
    if (exited->has_value()) return fail("托管进程已经退出");
    // A child started without a stdin pipe is refused here.
    if (!p->child->stdin_pipe()) return fail("托管进程不接受标准输入");
    fd = p->child->stdin_pipe().get();
  }
  {
    std::lock_guard<std::mutex> lock(p->input_mu);
    QV_TRY(write_line(fd, input, append_newline, "\n", "写入进程失败: ", "写入换行失败: "));
  }
  return status_of(id, *p);
}

Result<OrderedJson> resize_process(ProcessState& state, const std::string& id, int64_t rows, int64_t cols) {
  auto session = find_in(state.ptys_mu, state.ptys, id);
  // Only the terminal map is searched, so a pipe id gets this error.
  if (!session) return fail("该进程不是可调整尺寸的 PTY 会话");
  {
    std::lock_guard<std::mutex> lock(session->mu);
    // Uses the same clamps as at start; the stored size changes only after set_terminal_size
    // succeeds.
    TerminalSize size{clamp_size(rows, 2, 500, kDefaultPtyRows), clamp_size(cols, 10, 1000, kDefaultPtyCols)};
    if (auto r = set_terminal_size(session->child->terminal().get(), size); !r.ok())
      return fail("调整 PTY 尺寸失败: " + r.error());
    session->rows = size.rows;
    session->cols = size.cols;
  }
  return status_of(id, *session);
}

Result<OrderedJson> stop_managed_process(ProcessState& state, const std::string& id) {
  // The entry stays in its map, so a later status still reports the final exit code and output.
  auto p = find_any(state, id);
  if (!p) return fail(kNotFound);
  return stop_entry(id, *p);
}

bool find_command_on_path(const std::string& cmd) {
  // After trimming, any character outside the allowed set returns false with no search, so
  // "/bin/sh" and "sh;ls" are refused.
  std::string name = trim_space(cmd);
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // "." and ".." are folders, never programs; search_path asks for an executable file.
  return search_path(name).has_value();
}

}  // namespace qv
