/*
 * Routes a script run's host commands to their handlers and applies each entry's permission,
 * workspace and stopping checks in a fixed order before any work starts. Shell commands and web
 * fetches are registered in the host's command registry under the gate. Their cancel flag is
 * therefore the one that cancel_command and stop_native_commands reach. stop_native_commands sets
 * stopping under that same gate, which keeps new commands from starting after it. The refactoring,
 * language-server and MCP entries only validate their input and then refuse as not wired, except
 * lsp_disconnect_all, which answers null.
 */
#include "tools/router/command_host.h"

#include "tools/process/commands.h"
#include "tools/process/shell_runner.h"

namespace qv {

namespace {

// The answer of an entry whose subsystem this build does not include.
constexpr char kNotWired[] = "原生运行时尚未接入该命令";

// Only a string value passes. A missing key, a non-string value or non-object args all give the
// same error, which names the key.
Result<std::string> require_text(const Json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(std::string("命令参数 ") + key + " 必须是字符串");
}

// The same test as require_text, without building an error, for callers that choose their own
// message.
bool has_text(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_string();
}

// Registers `id` unless the host is stopping; the check and the registration happen
// under the gate so a concurrent stop either sees the registration or is seen here.
Result<CommandRegistration> register_under_gate(CommandHostState& host, std::string id,
                                                const char* stopped_text) {
  // Holding the gate across the stopping check and the registration is what stop_native_commands
  // relies on: it cannot mark the host stopping between them.
  std::lock_guard<std::mutex> gate(host.gate);
  if (host.stopping) return fail(stopped_text);
  return register_command(host.commands, std::move(id));
}

}  // namespace

// rfind with position 0 matches only at the start, so any name beginning lsp_ or mcp_ is accepted
// here. Names no handler knows are refused later by that handler.
bool is_host_command(std::string_view name) {
  return name == "exec_command" || name == "cancel_command" || name == "web_fetch" ||
         name == "refactor_operation" || name == "cancel_refactor" ||
         name.rfind("lsp_", 0) == 0 || name.rfind("mcp_", 0) == 0;
}

// The MCP branch passes args.dump() because handle_mcp_command parses and size-checks its own
// text. The final refusal is reached only by names that is_host_command rejects.
Result<OrderedJson> handle_host_command(CommandHostState& host, const TaskWorkspace* workspace,
                                        std::string_view name, const Json& args) {
  if (name == "exec_command") return handle_exec_command(host, workspace, args);
  if (name == "cancel_command") return handle_cancel_command(host, args);
  if (name == "web_fetch") return handle_web_fetch_command(host, args);
  if (name == "refactor_operation" || name == "cancel_refactor")
    return handle_refactor_command(host, workspace, name, args);
  if (name.rfind("lsp_", 0) == 0) return handle_lsp_command(host, workspace, name, args);
  if (name.rfind("mcp_", 0) == 0)
    return handle_mcp_command(host.write_permission, workspace, name, args.dump());
  return fail(kNotWired);
}

Result<OrderedJson> handle_exec_command(CommandHostState& host, const TaskWorkspace* workspace,
                                        const Json& args) {
  // Refusal order: write permission, workspace, argument parsing, registration, then the runner's
  // own checks. A blank command is therefore refused only after it has been registered.
  if (!host.write_permission) return fail("当前原生运行只读，未授权执行命令");
  if (!workspace) return fail("未授权任务工作区，拒绝执行命令");
  auto parsed = read_exec_command_args(args);
  if (!parsed.ok()) return std::move(parsed).take_error();
  // Every script command is registered, so the run's stop reaches all of them.
  auto registration = register_under_gate(host, next_native_command_id(parsed->command_id),
                                          "运行已停止，拒绝启动命令");
  if (!registration.ok()) return std::move(registration).take_error();
  // The runner gets the registration's cancel flag, so cancel_command with the same id, or the
  // host stop, ends this command.
  ShellRunContext run;
  run.workspace = workspace;
  run.resources = host.resources.get();
  run.cancel = registration->cancel_flag();
  ShellCommandRequest request = parsed->request;
  // The request's sandbox field always comes from the host, whatever the parsed arguments held.
  request.sandbox = host.sandbox_enforcement;
  auto output = run_shell_command(request, run);
  if (!output.ok()) return std::move(output).take_error();
  return command_result_json(*output);
}

// Succeeds with null even for an id that is not running. The tests show such an early cancel makes
// the next exec with that id end as cancelled before start.
Result<OrderedJson> handle_cancel_command(CommandHostState& host, const Json& args) {
  if (!has_text(args, "commandId")) return fail("commandId 必须是字符串");
  QV_TRY(cancel_command_by_id(*host.commands, args["commandId"].get<std::string>()));
  return OrderedJson(nullptr);
}

// Unlike exec, a fetch needs neither write permission nor a workspace. Registering the requestId
// lets the host stop wake a fetch that is waiting on the network.
Result<OrderedJson> handle_web_fetch_command(CommandHostState& host, const Json& args) {
  if (!has_text(args, "url")) return fail("url 必须是字符串");
  if (!has_text(args, "requestId")) return fail("requestId 必须是字符串");
  auto registration = register_under_gate(host, args["requestId"].get<std::string>(),
                                          "运行已停止，拒绝网页请求");
  if (!registration.ok()) return std::move(registration).take_error();
  auto fetched = fetch_web_text(args["url"].get<std::string>(), &*registration, host.web_fetch);
  if (!fetched.ok()) return std::move(fetched).take_error();
  return serialize_web_fetch_result(*fetched);
}

Result<OrderedJson> handle_refactor_command(CommandHostState& host, const TaskWorkspace* workspace,
                                            std::string_view name, const Json& args) {
  // Checks run in this order: workspace, workspacePath, operationId, cancel_refactor, write
  // permission, request. Every path ends in an error.
  if (!workspace) return fail("未授权任务工作区，拒绝重构");
  QV_TRY(require_text(args, "workspacePath"));
  QV_TRY(require_text(args, "operationId"));
  if (name == "cancel_refactor") return fail(kNotWired);
  if (!host.write_permission) return fail("当前原生运行只读，未授权重构");
  if (!args.contains("request")) return fail("缺少重构请求");
  return fail(kNotWired);
}

Result<OrderedJson> handle_lsp_command(CommandHostState& host, const TaskWorkspace* workspace,
                                       std::string_view name, const Json& args) {
  // No language server of this run can be running: there is nothing to disconnect.
  if (name == "lsp_disconnect_all") return OrderedJson(nullptr);
  // Write permission is checked before the sandbox, stopping, workspace, request and name checks,
  // so an unknown lsp_ name in a read-only run gets the permission error.
  if (!host.write_permission) return fail("当前原生运行只读，未授权启动语言服务器");
  if (host.sandbox_enforcement) return fail("语言服务器尚未支持原生命令沙箱，拒绝无沙箱启动");
  {
    // Nothing is registered here, so the gate is held only for the read of stopping and released
    // before the remaining checks.
    std::lock_guard<std::mutex> gate(host.gate);
    if (host.stopping) return fail("运行已停止，拒绝语言服务器请求");
  }
  if (!workspace) return fail("未授权任务工作区，拒绝语言服务器请求");
  if (!args.is_object() || !args.contains("request")) return fail("缺少语言服务器请求");
  if (name != "lsp_definition" && name != "lsp_references" && name != "lsp_diagnostics")
    return fail("未知语言服务器命令");
  return fail(kNotWired);
}

Result<OrderedJson> handle_mcp_command(bool write_permission, const TaskWorkspace* workspace,
                                       std::string_view name, std::string_view arg_text) {
  // 4194304 bytes is 4 MiB. The size is checked on the raw text before parsing, so oversized input
  // is never parsed.
  if (arg_text.size() > 4194304) return fail("MCP 参数超过 4 MiB 上限");
  auto args = parse_json(arg_text);
  if (!args) return fail("MCP 参数不是有效 JSON");
  if (!args->is_object()) return fail("MCP 参数必须是对象");
  // writes lists the entries that start or use an external server and so need write permission.
  // Listing and disconnect are allowed read-only.
  const bool writes = name == "mcp_connect" || name == "mcp_call_tool" ||
                      name == "mcp_read_resource" || name == "mcp_get_prompt";
  const bool known = writes || name == "mcp_list_servers" || name == "mcp_list_tools" ||
                     name == "mcp_list_resources" || name == "mcp_list_prompts" ||
                     name == "mcp_disconnect";
  // Permission is checked before the per-name validation, so a read-only mcp_call_tool fails on
  // permission even when its arguments are malformed.
  if (writes && !write_permission) return fail("当前原生运行只读，未授权启动或调用外部 MCP 服务");
  if (name == "mcp_connect") {
    if (!workspace) return fail("未授权任务工作区，拒绝启动 MCP");
    if (!args->contains("request")) return fail("缺少 MCP request");
  } else if (name == "mcp_call_tool") {
    auto it = args->find("arguments");
    if (it == args->end() || !it->is_object()) return fail("MCP 工具参数必须是对象");
    QV_TRY(require_text(*args, "serverId"));
    QV_TRY(require_text(*args, "toolName"));
  } else if (name == "mcp_read_resource") {
    QV_TRY(require_text(*args, "serverId"));
    QV_TRY(require_text(*args, "uri"));
  } else if (name == "mcp_get_prompt") {
    auto it = args->find("arguments");
    // A missing or null arguments is accepted. Otherwise it must be an object whose every value is
    // a string.
    if (it != args->end() && !it->is_null()) {
      bool texts = it->is_object();
      if (texts) {
        for (const auto& v : *it) texts = texts && v.is_string();
      }
      if (!texts) return fail("MCP 提示词参数必须是字符串键值对象");
    }
    QV_TRY(require_text(*args, "serverId"));
    QV_TRY(require_text(*args, "promptName"));
  } else if (name == "mcp_disconnect") {
    QV_TRY(require_text(*args, "serverId"));
  }
  // An unknown mcp_ name skips every branch above and is refused here, after the permission check.
  if (!known) return fail("未支持的 MCP 原生命令");
  return fail(kNotWired);
}

Status stop_native_commands(CommandHostState& host) {
  // The atomic is set before taking the gate, so code reading stop_flag sees the stop even while
  // another thread holds the gate.
  host.stop_flag.store(true);
  std::lock_guard<std::mutex> gate(host.gate);
  // Setting stopping and cancelling all entries under one gate hold means every command either
  // registered before and is cancelled now, or sees stopping and refuses. A repeated call repeats
  // the same stores.
  host.stopping = true;
  cancel_all_commands(*host.commands);
  {
    // refactor_mu is taken while the gate is held, following the header's lock order of gate
    // first.
    std::lock_guard<std::mutex> refactors(host.refactor_mu);
    host.refactor_stop.store(true);
  }
  return {};
}

}  // namespace qv
