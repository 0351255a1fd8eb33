// The command host of one script run: the commands of the run that start work outside
// the process or must be stoppable (shell commands, web fetches, and the refactoring,
// language-server and MCP entries) and the gate that stops them all at once when the
// run ends. The router hands these names here; everything else goes to the general
// dispatcher.
// Thread-safe: handlers run on worker threads, several at once. Lock order: gate, then
// the command registry, then an entry's waker slot, then the refactor registry.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "tools/process/agent_job.h"
#include "tools/process/command_state.h"
#include "tools/process/task_workspace.h"
#include "transport/web_fetch.h"

namespace qv {

struct CommandHostState {
  std::atomic<bool> stop_flag{false};
  std::shared_ptr<ResourceState> resources = std::make_shared<ResourceState>();
  std::shared_ptr<CommandState> commands = std::make_shared<CommandState>();
  // The run's refactoring operations: flagged by the stop.
  std::mutex refactor_mu;
  std::atomic<bool> refactor_stop{false};
  // Guards `stopping`: a command checks it and registers under the gate, the stop sets it
  // and cancels the registry under the gate, so no command slips between the two.
  std::mutex gate;
  bool stopping = false;
  bool write_permission = false;
  bool sandbox_enforcement = false;
  // Only tests replace the fetch's address policy and trust anchors.
  WebFetchOptions web_fetch;
};

// True for the names this host serves: exec_command, cancel_command, web_fetch,
// refactor_operation, cancel_refactor, names beginning "lsp_" or "mcp_".
bool is_host_command(std::string_view name);

// Serves one host command with its parsed arguments (the MCP names take the raw text,
// see handle_mcp_command). `workspace` is the run's task workspace, null when it has none.
Result<OrderedJson> handle_host_command(CommandHostState& host, const TaskWorkspace* workspace,
                                        std::string_view name, const Json& args);

Result<OrderedJson> handle_exec_command(CommandHostState& host, const TaskWorkspace* workspace,
                                        const Json& args);
Result<OrderedJson> handle_cancel_command(CommandHostState& host, const Json& args);
Result<OrderedJson> handle_web_fetch_command(CommandHostState& host, const Json& args);
Result<OrderedJson> handle_refactor_command(CommandHostState& host, const TaskWorkspace* workspace,
                                            std::string_view name, const Json& args);
Result<OrderedJson> handle_lsp_command(CommandHostState& host, const TaskWorkspace* workspace,
                                       std::string_view name, const Json& args);
// The MCP bridge reads its own argument text (4 MiB cap).
Result<OrderedJson> handle_mcp_command(bool write_permission, const TaskWorkspace* workspace,
                                       std::string_view name, std::string_view arg_text);

// Closes the host: marks it stopping, cancels every registered command (waking waiting
// fetches) and flags the refactoring operations. A second call changes nothing.
Status stop_native_commands(CommandHostState& host);

// Owns a run's host state and stops it when discarded.
class ScriptCommandHost {
 public:
  ScriptCommandHost() : state_(std::make_shared<CommandHostState>()) {}
  ~ScriptCommandHost() { (void)stop_native_commands(*state_); }
  ScriptCommandHost(const ScriptCommandHost&) = delete;
  ScriptCommandHost& operator=(const ScriptCommandHost&) = delete;
  CommandHostState& state() { return *state_; }
  std::shared_ptr<CommandHostState> shared_state() { return state_; }

 private:
  std::shared_ptr<CommandHostState> state_;
};

}  // namespace qv
