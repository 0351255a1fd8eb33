#include "tools/router/router.h"

#include "tools/router/command_table.h"

#include <array>
#include <algorithm>

namespace qv {

void InflightCounter::increment() { count_.fetch_add(1); }

void InflightCounter::decrement() {
  if (count_.fetch_sub(1) == 1) {
    // Take the lock so a waiter between its check and its sleep cannot miss the wake.
    std::lock_guard<std::mutex> lock(mu_);
    zero_.notify_all();
  }
}

bool InflightCounter::wait_zero_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return zero_.wait_for(lock, limit, [&] { return count_.load() == 0; });
}


namespace {

// Commands that stay admitted after a cancellation when the run grants a clean-up window:
// they release what the run holds or save its state, and start nothing new.
constexpr std::array<std::string_view, 7> kCleanupCommands = {
    "cancel_command",   "cancel_refactor",          "persistent_kv_get",
    "persistent_kv_set", "persistent_kv_list", "persistent_kv_compare_exchange",
    "workspace_lock_release"};

// Every name the script runtime serves. Anything else (the desktop-only commands among
// them) is answered as not available, whatever the registry holds.
constexpr std::array<std::string_view, 68> kScriptCommands = {
    // files
    "get_cwd", "read_file", "list_dir", "path_exists", "search_content", "write_file",
    "create_dir", "delete_file", "replace_text", "write_binary_file", "search_files",
    // git
    "git_status", "git_list_branches", "git_list_files", "git_list_commits", "git_diff",
    "git_init", "git_commit", "git_stage_file",
    // checkpoints and snapshots
    "list_checkpoints", "create_checkpoint", "restore_checkpoint", "drop_checkpoint",
    "capture_task_snapshot",
    // workspace, skills, instructions, checks, code
    "workspace_lock_acquire", "workspace_lock_release", "list_project_skills",
    "read_project_skill", "read_skill_resource", "read_project_instructions",
    "read_scoped_project_instructions", "discover_project_checks",
    "discover_project_check_report", "detect_toolchains", "command_exists",
    "code_intelligence", "get_runtime_environment",
    // store, credentials, tool outputs
    "persistent_kv_get", "persistent_kv_set", "persistent_kv_remove", "persistent_kv_list",
    "persistent_kv_compare_exchange", "persistent_kv_migrate_secrets", "get_api_key",
    "list_configured_providers", "get_mcp_headers", "get_mcp_oauth_credential",
    "set_mcp_oauth_credential", "persist_tool_output", "read_tool_output",
    // command host, language servers, MCP
    "exec_command", "cancel_command", "web_fetch", "refactor_operation", "cancel_refactor",
    "lsp_definition", "lsp_references", "lsp_diagnostics", "lsp_disconnect_all",
    "mcp_connect", "mcp_list_servers", "mcp_list_tools", "mcp_call_tool",
    "mcp_list_resources", "mcp_read_resource", "mcp_list_prompts", "mcp_get_prompt",
    "mcp_disconnect"};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Commands whose own handlers check the shape of any JSON value they get.
bool takes_any_json(std::string_view name) {
  return name == "exec_command" || name == "web_fetch" || name == "cancel_command" ||
         name == "cancel_refactor" || name == "refactor_operation" ||
         starts_with(name, "lsp_") || starts_with(name, "mcp_");
}

bool is_discarding_finish(const Json& args) {
  if (!args.is_object()) return false;
  auto request = args.find("request");
  if (request == args.end() || !request->is_object()) return false;
  auto op = request->find("operation");
  auto id = request->find("id");
  auto commit = request->find("commit");
  return op != request->end() && op->is_string() && *op == "finish_isolation" &&
         id != request->end() && id->is_string() && commit != request->end() &&
         commit->is_boolean() && !commit->get<bool>();
}

}  // namespace

bool is_script_command(std::string_view name) {
  return std::find(kScriptCommands.begin(), kScriptCommands.end(), name) !=
         kScriptCommands.end();
}

bool is_cleanup_command(std::string_view name, std::string_view args_text, bool admit_cleanup) {
  if (!admit_cleanup) return false;
  if (std::find(kCleanupCommands.begin(), kCleanupCommands.end(), name) !=
      kCleanupCommands.end())
    return true;
  if (name != "refactor_operation" || args_text.size() > kMaxCommandArgsBytes) return false;
  auto args = parse_json(args_text);
  return args && is_discarding_finish(*args);
}

bool run_gate_admits(const NativeCommandContext& ctx, bool cleanup_verdict) {
  if (ctx.stop_flag && ctx.stop_flag->load()) return false;
  if (ctx.cancel_flag && ctx.cancel_flag->load() && !cleanup_verdict) return false;
  return std::chrono::steady_clock::now() < ctx.deadline;
}

Result<Json> dispatch_native_command(std::string_view name, std::string_view args_text,
                                     const NativeCommandContext& ctx) {
  if (args_text.size() > kMaxCommandArgsBytes) return fail("命令参数超过安全上限");
  auto args = parse_json(args_text);
  if (!args) return fail("命令参数不是有效 JSON");
  if (!takes_any_json(name) && !args->is_object()) return fail("命令参数必须是对象");
  if (!is_script_command(name) || !ctx.commands || !ctx.commands->contains(name))
    return fail("原生运行时尚未接入该命令");
  if (const CommandRow* row = find_command_row(name))
    QV_TRY(check_command_row(*row, *args, ctx.allow_write, ctx.run_states.get()));
  CommandContext call_ctx;
  call_ctx.caller = CallerKind::kScript;
  call_ctx.states = ctx.run_states.get();
  return ctx.commands->call(name, *args, call_ctx, "原生运行时尚未接入该命令");
}

Result<Json> route_native_command(std::string_view name, std::string_view args_text,
                                  const NativeCommandContext& ctx, bool cleanup_verdict) {
  struct Lower {
    InflightCounter* counter;
    ~Lower() {
      if (counter) counter->decrement();
    }
  } lower{ctx.inflight.get()};
  // The call may have waited in the pool's queue; the run may have stopped meanwhile.
  if (!run_gate_admits(ctx, cleanup_verdict)) return fail(kRunStoppedMessage);
  return dispatch_native_command(name, args_text, ctx);
}

}  // namespace qv
