/*
 * Registers the workspace commands as lambdas on the registry. Each lambda decodes its arguments
 * with required_string or optional_string, fetches the WorkspaceState from the context where
 * needed, and forwards to the workspace function. Its result, or the first failure met, comes back
 * as Json. QV_ARG makes every step return early with the failing text unchanged. The trailing true
 * passed to add marks the command read-only. set_workspace_root, authorize_workspace and
 * create_project_workspace are registered without it. create_project_workspace needs no state at
 * all.
 */
#include "workspace/commands.h"

#include "workspace/instructions.h"
#include "workspace/project_folder.h"
#include "workspace/skills.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {

Result<std::string> required_string(const Json& args, const char* key) {
  // Non-object arguments give the same "missing" text as an absent key.
  if (!args.is_object() || !args.contains(key)) return fail(std::string("缺少参数 ") + key);
  const Json& v = args.at(key);
  if (!v.is_string()) return fail(std::string("参数 ") + key + " 必须是字符串");
  return v.get<std::string>();
}

// Absent and null both mean "not given".
Result<std::optional<std::string>> optional_string(const Json& args, const char* key) {
  // Unlike required_string, non-object arguments count as "not given" here rather than as an
  // error.
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) {
    return std::optional<std::string>();
  }
  const Json& v = args.at(key);
  if (!v.is_string()) return fail(std::string("参数 ") + key + " 必须是字符串");
  return std::optional<std::string>(v.get<std::string>());
}

// Fails when the context yields no WorkspaceState, as with a context holding no states.
Result<const WorkspaceState*> workspace_state(const CommandContext& ctx) {
  const WorkspaceState* state = ctx.state<WorkspaceState>();
  if (!state) return fail("工作区状态不可用");
  return state;
}

// Two overloads, so that results of OrderedJson and of plain strings both become Json.
Result<Json> answer(Result<OrderedJson> r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

Result<Json> answer(Result<std::string> r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

// Declares both var_result and var, so each name can be bound only once per lambda. The value is
// moved out only after the failure check.
#define QV_ARG(var, expr)              \
  auto var##_result = (expr);          \
  if (!var##_result) return fail(var##_result.error()); \
  auto var = std::move(*var##_result)

}  // namespace

void register_workspace_commands(CommandRegistry& registry) {
  registry.add(
      "get_workspace_info",
      [](const Json&, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, workspace_state(ctx));
        return answer(get_workspace_info(*state));
      },
      true);
  registry.add("set_workspace_root", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    QV_ARG(state, workspace_state(ctx));
    QV_ARG(path, required_string(args, "path"));
    return answer(set_workspace_root(*state, path));
  });
  registry.add("authorize_workspace", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    QV_ARG(state, workspace_state(ctx));
    QV_ARG(path, required_string(args, "path"));
    return answer(authorize_workspace(*state, path));
  });
  // Takes no state; only the name is decoded.
  registry.add("create_project_workspace", [](const Json& args, const CommandContext&) -> Result<Json> {
    QV_ARG(name, required_string(args, "name"));
    return answer(create_project_workspace(name));
  });
  registry.add(
      "read_project_instructions",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, workspace_state(ctx));
        QV_ARG(workspace, optional_string(args, "workspacePath"));
        return answer(read_project_instructions(*state, workspace));
      },
      true);
  registry.add(
      "read_scoped_project_instructions",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, workspace_state(ctx));
        QV_ARG(target, required_string(args, "targetPath"));
        QV_ARG(workspace, optional_string(args, "workspacePath"));
        return answer(read_scoped_project_instructions(*state, target, workspace));
      },
      true);
  registry.add(
      "list_project_skills",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, workspace_state(ctx));
        QV_ARG(workspace, optional_string(args, "workspacePath"));
        return answer(list_project_skills(*state, workspace));
      },
      true);
  registry.add(
      "read_project_skill",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, workspace_state(ctx));
        QV_ARG(name, required_string(args, "name"));
        QV_ARG(workspace, optional_string(args, "workspacePath"));
        return answer(read_project_skill(*state, name, workspace));
      },
      true);
  registry.add(
      "read_skill_resource",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, workspace_state(ctx));
        QV_ARG(name, required_string(args, "name"));
        QV_ARG(resource, required_string(args, "resource"));
        QV_ARG(workspace, optional_string(args, "workspacePath"));
        return answer(read_skill_resource(*state, name, resource, workspace));
      },
      true);
}

}  // namespace qv
