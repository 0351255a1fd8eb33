/*
 * Turns the JSON arguments of the desktop's `exec_command` into a shell request and runs it, and
 * lets `cancel_command` flag a run by its id. read_exec_command_args checks the whole shape first,
 * then the counts, and only then copies arguments and variables into the request. `exec_command`
 * registers a cancel flag when an id is given and hands that flag, the workspace and the resource
 * state to run_shell_command. Both commands fail when the context's state registry has no
 * CommandState.
 */
#include "tools/process/commands.h"

#include <memory>

namespace qv {

namespace {

// Missing and null both give nullopt without touching `bad`; any other non-string sets `bad`, so
// the caller can read several keys and check once; {"cwd": 3} leaves cwd empty and `bad` true.
std::optional<std::string> optional_text(const Json& obj, const char* key, bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

Result<ExecCommandArgs> read_exec_command_args(const Json& args) {
  // One error value serves every shape fault, so callers see the same message whichever member was
  // wrong.
  const Error invalid = fail("命令参数类型无效");
  if (!args.is_object()) return invalid;
  auto cmd = args.find("cmd");
  auto list = args.find("args");
  if (cmd == args.end() || !cmd->is_string() || list == args.end() || !list->is_array())
    return invalid;
  ExecCommandArgs out;
  out.request.cmd = cmd->get<std::string>();
  // Element types are checked here, but elements are copied only after the count limit below, so
  // an oversized array is never copied.
  for (const Json& a : *list) {
    if (!a.is_string()) return invalid;
  }
  bool bad = false;
  out.request.cwd = optional_text(args, "cwd", bad);
  out.request.workspace_path = optional_text(args, "workspacePath", bad);
  out.command_id = optional_text(args, "commandId", bad);
  if (bad) return invalid;
  // Only an unsigned JSON integer passes: -1 or 1.5 is refused, while 0 is accepted.
  if (auto t = args.find("timeoutSecs"); t != args.end() && !t->is_null()) {
    if (!t->is_number_unsigned()) return invalid;
    out.request.timeout_secs = t->get<uint64_t>();
  }
  if (auto e = args.find("env"); e != args.end() && !e->is_null()) {
    if (!e->is_object()) return invalid;
    for (auto it = e->begin(); it != e->end(); ++it) {
      if (!it.value().is_string()) return invalid;
    }
  }
  if (auto t = args.find("trackWorkspaceChanges"); t != args.end() && !t->is_null()) {
    if (!t->is_boolean()) return invalid;
    out.request.track_workspace_changes = t->get<bool>();
  }
  // A non-object env was already refused above, so this is 0 only when env is absent or null; 257
  // variables or 4,097 arguments hit the count error.
  const size_t env_count = args.contains("env") && args["env"].is_object() ? args["env"].size() : 0;
  if (list->size() > kMaxCommandArgs || env_count > kMaxCommandEnv)
    return fail("命令参数数量超过安全上限");
  for (const Json& a : *list) out.request.args.push_back(a.get<std::string>());
  if (env_count) {
    for (auto it = args["env"].begin(); it != args["env"].end(); ++it)
      out.request.env.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

void register_process_commands(CommandRegistry& registry) {
  registry.add("exec_command", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    auto parsed = read_exec_command_args(args);
    if (!parsed.ok()) return std::move(parsed).take_error();
    // A null `states` pointer and a registry without CommandState take the same failure.
    auto commands = ctx.states ? ctx.states->shared<CommandState>() : nullptr;
    if (!commands) return fail("Command state unavailable");
    // Without an id the desktop run is not registered and cannot be cancelled by id.
    CommandRegistration registration;
    if (parsed->command_id) {
      auto reg = register_command(commands, parsed->command_id);
      if (!reg.ok()) return std::move(reg).take_error();
      registration = std::move(reg).value();
    }
    ShellRunContext run;
    run.workspace = ctx.state<TaskWorkspace>();
    run.resources = ctx.state<ResourceState>();
    // With no id the run gets a fresh flag that nothing else holds, so it cannot be cancelled.
    run.cancel = registration.cancel_flag() ? registration.cancel_flag()
                                            : std::make_shared<std::atomic<bool>>(false);
    auto output = run_shell_command(parsed->request, run);
    if (!output.ok()) return std::move(output).take_error();
    // Round-trips the result through text to get a Json value; the test's dump shows its keys in
    // sorted order.
    return Json::parse(command_result_json(*output).dump());
  });
  registry.add("cancel_command", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    // Non-object arguments and a missing or non-string commandId take the same error.
    auto id = args.is_object() ? json_string(args, "commandId") : std::nullopt;
    if (!id) return fail("commandId 必须是字符串");
    CommandState* commands = ctx.state<CommandState>();
    if (!commands) return fail("Command state unavailable");
    QV_TRY(cancel_command_by_id(*commands, *id));
    return Json(nullptr);
  });
}

}  // namespace qv
