// Managed processes: long-running children that outlive one command call (development
// servers, watchers, interactive terminals), either on their own pseudo-terminal (one
// merged output stream and a screen size) or on plain pipes. Each gets an id, reader
// threads keep the newest 512 KiB of its output, and callers poll its status, write to
// its input, resize its terminal and stop it. Every one runs in its own process group
// inside the agent job; dropping the ProcessState stops them all.
// Thread-safe: one mutex per map (the terminal map is always released before the process
// map is taken), one per entry, one per output buffer shared with its reader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/spawn.h"
#include "tools/process/agent_job.h"
#include "tools/process/task_workspace.h"

namespace qv {

inline constexpr size_t kProcessOutputCap = 524288;
inline constexpr size_t kMaxProcessInput = 65536;
inline constexpr uint16_t kDefaultPtyRows = 24;
inline constexpr uint16_t kDefaultPtyCols = 120;

// The newest bytes a child printed, at most kProcessOutputCap.
class OutputBuffer {
 public:
  void append(const char* data, size_t size);
  std::string text() const;  // decoded as UTF-8, invalid sequences replaced

 private:
  mutable std::mutex mu_;
  std::string bytes_;
};

// One managed child; a pseudo-terminal session when `terminal` is set.
struct ManagedProcess {
  ~ManagedProcess();
  std::mutex mu;        // guards `child` and the size
  std::mutex input_mu;  // one write to the child's input at a time
  std::optional<ChildProcess> child;  // set once started
  bool pty = false;
  uint16_t rows = 0, cols = 0;
  std::shared_ptr<OutputBuffer> stdout_buffer = std::make_shared<OutputBuffer>();
  std::shared_ptr<OutputBuffer> stderr_buffer = std::make_shared<OutputBuffer>();
  std::shared_ptr<std::atomic<bool>> stop_readers = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> readers;
};
using PtySession = ManagedProcess;

class ProcessState {
 public:
  ~ProcessState();  // shutdown_process_state
  std::atomic<uint64_t> id_counter{0};  // one counter for both kinds of id
  std::mutex processes_mu;
  std::map<std::string, std::shared_ptr<ManagedProcess>> processes;
  std::mutex ptys_mu;
  std::map<std::string, std::shared_ptr<PtySession>> ptys;
};

struct StartProcessRequest {
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  bool pty = false;
  std::optional<int64_t> rows, cols;
  std::optional<std::string> workspace_path;
};

// Reads `cmd`, `args`, `cwd`, `pty`, `rows`, `cols`, `workspacePath`; "命令参数类型无效".
Result<StartProcessRequest> read_start_process_args(const Json& args);

// The answers below are the process's status: id, pid, running, exit_code, stdout,
// stderr, pty, rows, cols.
Result<OrderedJson> spawn_managed_process(ProcessState& state, const TaskWorkspace* workspace,
                                          ResourceState& resources, const StartProcessRequest& request);
Result<OrderedJson> process_status(ProcessState& state, const std::string& id);
Result<OrderedJson> write_process_input(ProcessState& state, const std::string& id,
                                        const std::string& input, bool append_newline);
Result<OrderedJson> resize_process(ProcessState& state, const std::string& id, int64_t rows, int64_t cols);
// Ends the process and everything in its group; the entry stays, with its final output.
Result<OrderedJson> stop_managed_process(ProcessState& state, const std::string& id);

// Stops every managed process and terminal, ignoring failures.
void shutdown_process_state(ProcessState& state);

// True when the trimmed name is only ASCII letters, digits, "-", "." and "_" and names an
// executable file on PATH.
bool find_command_on_path(const std::string& cmd);

}  // namespace qv
