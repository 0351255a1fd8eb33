/*
 * Holds a fixed table of general commands and checks calls against it. Each row has an optional
 * refusal for runs without write permission, an optional refusal for when no workspace state is
 * registered, and an ordered list of argument rules. find_command_row finds a row by name.
 * check_command_row applies it: the write refusal first, then the workspace refusal, then each
 * argument rule through check_arg, stopping at the first failure. The table is built once on first
 * use and never changes, so the row pointers it hands out stay valid for the whole program.
 */
#include "tools/router/command_table.h"

#include <algorithm>

#include "common/command_args.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {

// Refusal texts shared by several rows; a row with a text of its own spells it inline.
constexpr const char* kFilesWs = "未授权任务工作区，拒绝文件访问";
constexpr const char* kFilesRo = "当前原生运行只读，未授权写入";
constexpr const char* kGitWs = "未授权任务工作区，拒绝 Git 访问";
constexpr const char* kCheckpointWs = "未授权任务工作区，拒绝检查点访问";
constexpr const char* kCheckpointRo = "当前原生运行只读，未授权修改检查点或恢复文件";
constexpr const char* kSkillsWs = "未授权任务工作区，拒绝技能访问";
constexpr const char* kRulesWs = "未授权任务工作区，拒绝规则访问";
constexpr const char* kChecksWs = "未授权任务工作区，拒绝验证命令发现";
constexpr const char* kChangedFiles = "changedFiles 必须是字符串数组";

using K = ArgKind;

// Rules shared by most rows: workspacePath may be absent, null or text, while path and repoPath
// must be text.
const ArgRule kWsPath{"workspacePath", K::kOptionalString};
const ArgRule kPath{"path", K::kString};
const ArgRule kRepo{"repoPath", K::kString};

// The function-local static is initialised once, even when several threads reach it first, and is
// read-only afterwards.
const std::vector<CommandRow>& rows() {
  // Within a row, the argument order is the check order. For write_file, a non-text workspacePath
  // is reported before a missing path. capture_task_snapshot's single kExactMembers rule checks
  // the whole object, not just one key.
  static const std::vector<CommandRow> kRows = {
      // files
      {"get_cwd", nullptr, kFilesWs, {kWsPath}},
      {"read_file", nullptr, kFilesWs, {kWsPath, kPath}},
      {"list_dir", nullptr, kFilesWs, {kWsPath, kPath}},
      {"path_exists", nullptr, kFilesWs, {kWsPath, kPath}},
      {"search_content", nullptr, kFilesWs,
       {kWsPath, {"path", K::kOptionalString}, {"maxResults", K::kWholeNumber},
        {"pattern", K::kString}}},
      {"write_file", kFilesRo, kFilesWs, {kWsPath, kPath, {"content", K::kString}}},
      {"create_dir", kFilesRo, kFilesWs, {kWsPath, kPath}},
      {"delete_file", kFilesRo, kFilesWs, {kWsPath, kPath}},
      {"replace_text", kFilesRo, kFilesWs,
       {kWsPath, {"replaceAll", K::kBool}, kPath, {"oldText", K::kString},
        {"newText", K::kString}}},
      {"write_binary_file", kFilesRo, kFilesWs,
       {kWsPath, {"createOnly", K::kBool}, kPath, {"contentBase64", K::kString}}},
      {"search_files", nullptr, "未授权任务工作区，拒绝文件搜索",
       {{"workspacePath", K::kTaskWorkspace}, {"maxResults", K::kWholeNumber},
        {"query", K::kString}}},
      // git
      {"git_status", nullptr, kGitWs, {kRepo, kWsPath}},
      {"git_list_branches", nullptr, kGitWs, {kRepo, kWsPath}},
      {"git_list_files", nullptr, kGitWs, {kRepo, kWsPath, {"limit", K::kWholeNumber}}},
      {"git_list_commits", nullptr, kGitWs, {kRepo, kWsPath, {"limit", K::kWholeNumber}}},
      {"git_diff", nullptr, kGitWs,
       {kRepo, kWsPath, {"staged", K::kBool}, {"filePath", K::kOptionalString}}},
      {"git_init", "当前原生运行只读，未授权创建 Git 仓库", kGitWs, {kWsPath, kRepo}},
      {"git_commit", "当前原生运行只读，未授权提交 Git 暂存区", kGitWs,
       {kWsPath, kRepo, {"message", K::kString}}},
      {"git_stage_file", "当前原生运行只读，未授权修改 Git 暂存区", kGitWs,
       {kRepo, {"filePath", K::kString}, kWsPath}},
      // checkpoints and task snapshots; the path lists are read by the checkpoint code
      {"list_checkpoints", nullptr, kCheckpointWs, {kWsPath}},
      {"create_checkpoint", kCheckpointRo, kCheckpointWs,
       {kWsPath, {"runId", K::kString}, {"label", K::kOptionalString}}},
      {"restore_checkpoint", kCheckpointRo, kCheckpointWs, {kWsPath, {"runId", K::kString}}},
      {"drop_checkpoint", kCheckpointRo, kCheckpointWs, {kWsPath, {"runId", K::kString}}},
      {"capture_task_snapshot", nullptr, "未授权任务工作区，拒绝缓存指纹读取",
       {{"workspacePath", K::kExactMembers,
         "缓存指纹请求必须含workspacePath和paths，不接受未知字段", "paths"}}},
      // workspace, skills, instructions, checks and code
      {"workspace_lock_acquire", nullptr, "未授权任务工作区",
       {{"readOnly", K::kRequiredBool}, {"parentLeaseId", K::kOptionalString}, kPath}},
      {"workspace_lock_release", nullptr, nullptr, {{"leaseId", K::kString}}},
      {"list_project_skills", nullptr, kSkillsWs, {kWsPath}},
      {"read_project_skill", nullptr, kSkillsWs, {kWsPath, {"name", K::kString}}},
      {"read_skill_resource", nullptr, kSkillsWs,
       {kWsPath, {"name", K::kString}, {"resource", K::kString}}},
      {"read_project_instructions", nullptr, kRulesWs, {kWsPath}},
      {"read_scoped_project_instructions", nullptr, kRulesWs,
       {kWsPath, {"targetPath", K::kString}}},
      {"discover_project_checks", nullptr, kChecksWs,
       {kWsPath, {"changedFiles", K::kOptionalStringArray, kChangedFiles}}},
      {"discover_project_check_report", nullptr, kChecksWs,
       {kWsPath, {"changedFiles", K::kOptionalStringArray, kChangedFiles}}},
      {"detect_toolchains", nullptr, nullptr, {}},
      {"command_exists", nullptr, nullptr, {{"cmd", K::kString}}},
      {"code_intelligence", nullptr, "未授权任务工作区，拒绝索引访问",
       {{"workspacePath", K::kOptionalTaskWorkspace}, {"request", K::kPresent, "缺少索引请求"}}},
      {"get_runtime_environment", nullptr, nullptr, {}},
      // store, credentials and tool outputs
      {"persistent_kv_get", nullptr, nullptr, {{"key", K::kString}}},
      {"persistent_kv_set", nullptr, nullptr, {{"key", K::kString}, {"value", K::kString}}},
      {"persistent_kv_remove", nullptr, nullptr, {{"key", K::kString}}},
      {"persistent_kv_list", nullptr, nullptr, {}},
      {"persistent_kv_compare_exchange", nullptr, nullptr,
       {{"key", K::kString}, {"expected", K::kNullableString}, {"value", K::kNullableString}}},
      {"persistent_kv_migrate_secrets", nullptr, nullptr, {}},
      {"get_api_key", nullptr, nullptr, {{"providerId", K::kString}}},
      {"list_configured_providers", nullptr, nullptr, {{"providerIds", K::kProviderIds}}},
      {"get_mcp_headers", nullptr, nullptr, {{"serverId", K::kString}}},
      {"get_mcp_oauth_credential", nullptr, nullptr, {{"serverId", K::kString}}},
      {"set_mcp_oauth_credential", "当前原生运行只读，未授权更新 MCP OAuth 凭据", nullptr,
       {{"serverId", K::kString}, {"credential", K::kString}}},
      {"persist_tool_output", nullptr, nullptr, {{"id", K::kString}, {"content", K::kString}}},
      {"read_tool_output", nullptr, nullptr, {{"offset", K::kWholeNumber}, {"id", K::kString}}},
  };
  return kRows;
}

// Each kind reads rule.key through a shared argument helper and turns any helper error into a
// failure; success is an empty Status. workspace may be null, and only the two task-workspace
// kinds read it.
Status check_arg(const ArgRule& rule, const Json& args, const WorkspaceState* workspace) {
  // Swaps a failure for the rule's own message when the rule has one. Only kOptionalString goes
  // through it.
  auto message_or = [&](Status s) -> Status {
    if (!s && rule.message) return fail(rule.message);
    return s;
  };
  switch (rule.kind) {
    case K::kString: {
      auto r = require_string_arg(args, rule.key);
      if (!r) return fail(r.error());
      return {};
    }
    case K::kOptionalString: {
      auto r = get_optional_string_arg(args, rule.key);
      if (!r) return message_or(fail(r.error()));
      return {};
    }
    case K::kNullableString: {
      auto r = optional_string_arg(args, rule.key);
      if (!r) return fail(r.error());
      return {};
    }
    case K::kWholeNumber: {
      auto r = whole_number_arg(args, rule.key);
      if (!r) return fail(r.error());
      return {};
    }
    case K::kBool: {
      auto r = bool_arg(args, rule.key);
      if (!r) return fail(r.error());
      return {};
    }
    case K::kRequiredBool: {
      auto r = bool_arg(args, rule.key);
      // bool_arg yields an optional value, so absent or null passes under kBool but fails here.
      // The failure text is the key followed by a fixed suffix.
      if (!r || !r->has_value()) return fail(std::string(rule.key) + " 必须是布尔值");
      return {};
    }
    // Both kinds read the key and resolve it against the registered workspace state. The resolved
    // value is dropped, because only success or failure matters to the router.
    case K::kTaskWorkspace:
    case K::kOptionalTaskWorkspace: {
      std::optional<std::string> given;
      if (rule.kind == K::kTaskWorkspace) {
        auto r = require_string_arg(args, rule.key);
        if (!r) return fail(r.error());
        given = *r;
      } else {
        auto r = get_optional_string_arg(args, rule.key);
        if (!r) return fail(r.error());
        given = *r;
      }
      // A row whose workspace refusal is set has already failed in check_command_row before
      // reaching this with a null workspace.
      if (!workspace) return fail("工作区状态不可用");
      auto resolved = resolve_task_workspace(*workspace, given);
      if (!resolved) return fail(resolved.error());
      return {};
    }
    case K::kPresent:
      // Only the key's presence is tested, so an explicit null counts as present.
      if (!args.contains(rule.key)) return fail(rule.message);
      return {};
    case K::kOptionalStringArray: {
      auto it = args.find(rule.key);
      // Absent, null and an empty array all pass. A non-array, or an array with any non-string
      // element, fails with the row's message.
      if (it == args.end() || it->is_null()) return {};
      if (!it->is_array()) return fail(rule.message);
      for (const auto& v : *it)
        if (!v.is_string()) return fail(rule.message);
      return {};
    }
    case K::kProviderIds: {
      auto it = args.find(rule.key);
      if (it == args.end() || !it->is_array()) return fail("providerIds 必须是数组");
      // The size cap is checked before the elements: 257 entries fail even if all are strings.
      if (it->size() > 256) return fail("供应商列表超过安全上限");
      for (const auto& v : *it)
        if (!v.is_string()) return fail("供应商标识必须是字符串");
      return {};
    }
    case K::kExactMembers: {
      // The object must have exactly two members, and both must be the named keys. {workspacePath,
      // paths} passes, while one key alone, or both plus a third, fails. rule.other must therefore
      // be set for this kind.
      bool ok = args.size() == 2 && args.contains(rule.key) && args.contains(rule.other);
      if (!ok) return fail(rule.message);
      return {};
    }
  }
  // Reached only for a kind value outside the listed enumerators, which passes unchecked.
  return {};
}

}  // namespace

// Finds the first row with this name by linear search. Returns null for names the table lacks,
// such as exec_command or the lsp_ and mcp_ commands.
const CommandRow* find_command_row(std::string_view name) {
  const auto& all = rows();
  auto it = std::find_if(all.begin(), all.end(), [&](const CommandRow& r) { return r.name == name; });
  return it == all.end() ? nullptr : &*it;
}

Status check_command_row(const CommandRow& row, const Json& args, bool allow_write,
                         const StateRegistry* run_states) {
  // The write refusal comes before any argument check, so a read-only run gets it even when the
  // arguments are malformed.
  if (row.read_only_refusal && !allow_write) return fail(row.read_only_refusal);
  // The workspace state is looked up once and shared by the row refusal and every argument rule; a
  // null registry counts as no workspace.
  const WorkspaceState* workspace = run_states ? run_states->find<WorkspaceState>() : nullptr;
  if (row.workspace_refusal && !workspace) return fail(row.workspace_refusal);
  // QV_TRY returns the first failing rule's status, so later rules are not checked.
  for (const ArgRule& rule : row.args) QV_TRY(check_arg(rule, args, workspace));
  return {};
}

}  // namespace qv
