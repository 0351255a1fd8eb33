/*
 * Binds each file command name to a lambda that pulls typed arguments from the JSON call, returns
 * the first state or argument error, and otherwise forwards to the fs_tools function for that job.
 * Most commands first fetch the WorkspaceState from the command context and refuse without one.
 * read_attachment, read_video_attachment and get_runtime_environment never look at it. The last
 * argument to add marks a command read-only: create_dir and delete_file pass false, and
 * write_file, replace_text and write_binary_file leave it to the registry's default.
 */
#include "tools/files/commands.h"

#include "tools/files/fs_tools.h"
#include "common/command_args.h"
#include "tools/files/attachments.h"
#include "tools/files/video_attachment.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {

// QV_ARG evaluates a Result-returning expression once and returns its error from the enclosing
// lambda on failure; otherwise it moves the value into a local named var. It also declares
// var_result, so each name can be used only once per scope.
#define QV_ARG(var, expr)                                 \
  auto var##_result = (expr);                             \
  if (!var##_result) return fail(var##_result.error());   \
  auto var = std::move(*var##_result)

// A null state means no workspace was authorized for this call. The caller's refusal text becomes
// the error, so search_files and read_workspace_attachment can word it differently.
Result<const WorkspaceState*> file_workspace(const CommandContext& ctx, const char* refusal) {
  const WorkspaceState* state = ctx.state<WorkspaceState>();
  if (!state) return fail(refusal);
  return state;
}

constexpr const char* kNoFileWorkspace = "未授权任务工作区，拒绝文件访问";

// The commands taking `workspacePath` and `path` only.
using PathOp = Json (*)(const WorkspaceState&, const OptionalPath&, const std::string&);

// Serves the five commands whose fs_tools function takes only the state, the optional workspace
// path and a path. The function pointer is captured by value, so each registered lambda calls its
// own operation.
void add_path_command(CommandRegistry& registry, const char* name, PathOp op, bool read_only) {
  registry.add(
      name,
      [op](const Json& args, const CommandContext& ctx) -> Result<Json> {
        // Errors surface in this order: a missing state before a bad workspacePath, and a bad
        // workspacePath before a missing path.
        QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
        QV_ARG(workspace, arg_workspace_path(args));
        QV_ARG(path, require_string_arg(args, "path"));
        return op(*state, workspace, path);
      },
      read_only);
}

// A required boolean argument.
Result<bool> required_bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  // Unlike bool_arg, which is used for replaceAll and createOnly and yields an empty value, this
  // treats a missing key as an error.
  if (it == args.end() || !it->is_boolean()) return fail(std::string("命令参数 ") + key + " 必须是布尔值");
  return it->get<bool>();
}

// The desktop's attachment commands. The script runtime's router does not offer them:
// they read files the user picked, outside any task workspace.
void register_attachment_commands(CommandRegistry& registry) {
  registry.add(
      "read_attachment",
      [](const Json& args, const CommandContext&) -> Result<Json> {
        QV_ARG(path, require_string_arg(args, "path"));
        QV_ARG(attachment, read_attachment_content(path));
        // The attachment is serialized to compact text and parsed back, so the command returns a
        // Json value matching exactly what serialize_attachment writes.
        return Json::parse(to_compact(serialize_attachment(attachment)));
      },
      true);
  registry.add(
      "read_workspace_attachment",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, file_workspace(ctx, "工作区状态不可用"));
        // Here workspacePath is a required string, not the optional value that arg_workspace_path
        // gives the other commands.
        QV_ARG(workspace, require_string_arg(args, "workspacePath"));
        QV_ARG(path, require_string_arg(args, "path"));
        QV_ARG(attachment, read_workspace_attachment(*state, workspace, path));
        return Json::parse(to_compact(serialize_attachment(attachment)));
      },
      true);
  registry.add(
      "read_video_attachment",
      [](const Json& args, const CommandContext&) -> Result<Json> {
        QV_ARG(path, require_string_arg(args, "path"));
        QV_ARG(include_audio, required_bool_arg(args, "includeAudio"));
        QV_ARG(video, analyze_video_attachment(path, include_audio));
        return Json::parse(to_compact(serialize_video_attachment(video)));
      },
      true);
}

}  // namespace

void register_file_commands(CommandRegistry& registry) {
  register_attachment_commands(registry);
  add_path_command(registry, "read_file", &read_file, true);
  add_path_command(registry, "list_dir", &list_dir, true);
  add_path_command(registry, "path_exists", &path_exists, true);
  add_path_command(registry, "create_dir", &create_dir, false);
  add_path_command(registry, "delete_file", &delete_file, false);
  registry.add(
      "get_cwd",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
        QV_ARG(workspace, arg_workspace_path(args));
        return get_cwd(*state, workspace);
      },
      true);
  // Reads no arguments and no workspace state, so it answers even when no workspace is authorized.
  registry.add(
      "get_runtime_environment",
      [](const Json&, const CommandContext&) -> Result<Json> { return get_runtime_environment(); },
      true);
  registry.add("write_file", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
    QV_ARG(workspace, arg_workspace_path(args));
    QV_ARG(path, require_string_arg(args, "path"));
    QV_ARG(content, require_string_arg(args, "content"));
    return write_file(*state, workspace, path, content);
  });
  registry.add(
      "search_content",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
        QV_ARG(workspace, arg_workspace_path(args));
        // path may be absent; search_content then searches from the workspace root.
        QV_ARG(path, get_optional_string_arg(args, "path"));
        // maxResults may be absent; search_content then uses 100, and it clamps any given value to
        // the range 1 to 1000.
        QV_ARG(max_results, whole_number_arg(args, "maxResults"));
        QV_ARG(pattern, require_string_arg(args, "pattern"));
        return search_content(*state, workspace, ContentSearchRequest{pattern, path, max_results});
      },
      true);
  registry.add("replace_text", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
    QV_ARG(workspace, arg_workspace_path(args));
    QV_ARG(replace_all, bool_arg(args, "replaceAll"));
    QV_ARG(path, require_string_arg(args, "path"));
    QV_ARG(old_text, require_string_arg(args, "oldText"));
    QV_ARG(new_text, require_string_arg(args, "newText"));
    // A missing replaceAll is passed to replace_text as false.
    return replace_text(*state, workspace, path, old_text, new_text, replace_all.value_or(false));
  });
  registry.add("write_binary_file", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
    QV_ARG(workspace, arg_workspace_path(args));
    QV_ARG(create_only, bool_arg(args, "createOnly"));
    QV_ARG(path, require_string_arg(args, "path"));
    QV_ARG(content, require_string_arg(args, "contentBase64"));
    // A missing createOnly is passed as false. The binary-write entry calls the same
    // commit_binary_file with the flag from its own request.
    return commit_binary_file(*state, workspace, path, content, create_only.value_or(false));
  });
  registry.add(
      "search_files",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, file_workspace(ctx, "未授权任务工作区，拒绝文件搜索"));
        QV_ARG(workspace, arg_workspace_path(args));
        QV_ARG(max_results, whole_number_arg(args, "maxResults"));
        QV_ARG(query, require_string_arg(args, "query"));
        return search_workspace_files(*state, workspace, query, max_results);
      },
      true);
  registry.add(
      "list_directory_files",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
        // dirPath is read before workspacePath, so a call missing both reports dirPath first.
        QV_ARG(dir_path, require_string_arg(args, "dirPath"));
        QV_ARG(workspace, arg_workspace_path(args));
        return list_directory_files(*state, workspace, dir_path);
      },
      true);
  registry.add(
      "glob_search",
      [](const Json& args, const CommandContext& ctx) -> Result<Json> {
        QV_ARG(state, file_workspace(ctx, kNoFileWorkspace));
        QV_ARG(workspace, arg_workspace_path(args));
        QV_ARG(pattern, require_string_arg(args, "pattern"));
        return glob_search(*state, workspace, pattern);
      },
      true);
}

}  // namespace qv
