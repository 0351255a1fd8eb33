/*
 * Runs the six script-backed subcommands (mcp, review, provider, usage, config, doctor) through
 * one shared path. A per-entry parser turns the command words into script expressions, which
 * build_subcommand_driver joins into an async driver that awaits one QuelvarinCore export.
 * run_after_handler fills in the workspace, finds the data folder, runs the driver through
 * run_script_task and prints the result. The result's exitCode must be in the entry's allowed set
 * or the process ends with 6. A static table indexed by the enum supplies each entry's export
 * name, timeout, Ctrl+C setting, exit-code set, parser and help text.
 */
#include "app/script_cli.h"

#include <chrono>
#include <initializer_list>

#include "app/cli_entries.h"
#include "app/cli_workspace.h"
#include "app/doctor_platform.h"
#include "app/headless_services.h"
#include "common/script_literal.h"
#include "platform/console.h"
#include "platform/data_dir.h"
#include "script_host/script_run.h"
#include "tools/process/sandbox.h"

namespace qv {

namespace {

// The upper limit on the raw --args text, checked before any JSON parsing; the tests pass 1048577
// spaces to reach it.
constexpr size_t kMaxToolArgsBytes = 1048576;

// True for the empty string as well, so an empty word and a whitespace-only word are both refused.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }
// rfind starting at position 0 can only match at the very start, so this is a prefix test that
// never scans the rest of the string.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Each user word becomes a quoted script string expression, so its text reaches the driver as data
// and never as code.
std::string text_arg(const std::string& s) { return script_string_literal(s); }
std::string bool_arg(bool b) { return b ? "true" : "false"; }

// Builds the error side of the parse variant; run_after_handler turns it into exit code 2.
SubcommandParse usage_error(std::string message) { return SubcommandUsageError{std::move(message)}; }

// The short grammar reminder used for MCP parse errors, separate from the full help text in the
// spec table.
const char kMcpUsage[] = "用法：mcp list 或 mcp call <服务 ID> <工具> --allow-write";

// A server id or tool name: typed as given, but never empty or option-like.
bool usable_name(const std::string& s) { return !blank(s) && s[0] != '-'; }

// Driver arguments are, in order: operation, workspace slot, server id, tool, tool-args expression
// and write flag. The list form leaves workspace_slot unset, so its "" is never replaced.
SubcommandParse parse_mcp(const CliArgs& w) {
  if (w.size() == 1 && w[0] == "list") {
    return SubcommandCall{{text_arg("list"), text_arg(""), "null", "null", "{}", "false"}, std::nullopt,
                          std::nullopt, false};
  }
  // A call needs at least "call", a server id and a tool, and both names must pass usable_name;
  // "-t" as the tool is refused here.
  if (w.size() < 3 || w[0] != "call" || !usable_name(w[1]) || !usable_name(w[2])) return usage_error(kMcpUsage);
  std::optional<std::string> tool_args, workspace;
  bool allow_write = false;
  // Options follow the tool, in any order. A repeated option fails its "!seen" test and falls
  // through to the generic error, for example a second --allow-write.
  for (size_t i = 3; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--args" && !tool_args) {
      // The size is checked on the raw word before parsing, so an oversized value never reaches
      // parse_json.
      if (i + 1 >= w.size() || w[i + 1].size() > kMaxToolArgsBytes) {
        return usage_error("缺少 JSON 参数或参数超过 1 MiB");
      }
      auto parsed = parse_json(w[++i]);
      if (!parsed) return usage_error("工具参数必须是有效 JSON 对象");
      if (!parsed->is_object()) return usage_error("工具参数必须是 JSON 对象");
      // Handed over as text and parsed by the script: pasted as an object literal, a
      // "__proto__" member would become the object's prototype instead of a member.
      tool_args = "JSON.parse(" + script_string_literal(to_compact(*parsed)) + ")";
    } else if (a == "--allow-write" && !allow_write) {
      allow_write = true;
    } else if ((a == "-w" || a == "--workspace") && !workspace) {
      // Unlike doctor, any leading hyphen is refused here, so "-w -x" fails.
      if (i + 1 >= w.size() || !usable_name(w[i + 1])) return usage_error("缺少工作区目录");
      workspace = w[++i];
    } else {
      return usage_error("MCP 参数无效或重复");
    }
  }
  // The flag is required, so every successful call result carries allow_write true and the literal
  // "true" as its last argument.
  if (!allow_write) return usage_error("调用 MCP 必须显式传入 --allow-write");
  // Slot 1 holds an empty placeholder that run_after_handler overwrites with the resolved
  // workspace literal; without -w the option is nullopt and resolution still runs.
  return SubcommandCall{{text_arg("call"), "", text_arg(w[1]), text_arg(w[2]), tool_args.value_or("{}"), "true"},
                        1, workspace, true};
}

// Arguments are a workspace placeholder at slot 0 and the staged flag. The slot is always set, so
// a workspace is resolved even without -w.
SubcommandParse parse_review(const CliArgs& w) {
  bool staged = false;
  std::optional<std::string> workspace;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--staged" && !staged) {
      staged = true;
    } else if ((a == "-w" || a == "--workspace") && !workspace) {
      if (i + 1 >= w.size() || !usable_name(w[i + 1])) return usage_error("工作区参数缺少有效目录");
      workspace = w[++i];
    } else {
      return usage_error("review 参数无效或重复");
    }
  }
  return SubcommandCall{{"", bool_arg(staged)}, 0, workspace, false};
}

// Only the exact word counts shown are accepted: "list" alone, or "test" plus one id.
SubcommandParse parse_provider(const CliArgs& w) {
  if (w.size() == 1 && w[0] == "list") return SubcommandCall{{text_arg("list"), "null"}, std::nullopt, std::nullopt, false};
  if (w.size() == 2 && w[0] == "test") return SubcommandCall{{text_arg("test"), text_arg(w[1])}, std::nullopt, std::nullopt, false};
  return usage_error("provider 参数无效");
}

// Returns true for the empty string, which is why the caller checks for an empty value separately.
bool all_digits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads option/value pairs in any order, with defaults of 7 days, "purpose" and "table".
SubcommandParse parse_usage(const CliArgs& w) {
  uint64_t days = 7;
  std::string by = "purpose", format = "table";
  std::vector<std::string> seen;
  // Steps two words at a time, so a value is never read as an option name.
  for (size_t i = 0; i < w.size(); i += 2) {
    const std::string& option = w[i];
    // The duplicate check runs before the missing-value check, so "--days 7 --days" reports a
    // repeat, not a missing value.
    for (const auto& s : seen) {
      if (s == option) return usage_error("参数重复");
    }
    seen.push_back(option);
    // An odd trailing word fails here before its name is checked, so a lone "bogus" reports a
    // missing value.
    if (i + 1 >= w.size()) return usage_error("参数缺少值");
    const std::string& value = w[i + 1];
    if (option == "--days") {
      // Rejects signs and spaces, for example "+7", before stoull could accept them.
      if (!all_digits(value)) return usage_error("未知参数或参数值");
      // At most 10 digits (9999999999) keeps stoull far from uint64 overflow.
      if (value.empty() || value.size() > 10) return usage_error("统计天数无效");
      uint64_t n = std::stoull(value);
      // For example 4294967296 passes the length check but is refused here, with the same message
      // as an over-long value.
      if (n > 0xFFFFFFFFull) return usage_error("统计天数无效");
      if (n < 1 || n > 60) return usage_error("统计天数必须为 1–60");
      days = n;
    } else if (option == "--by" && (value == "purpose" || value == "model" || value == "session")) {
      by = value;
    } else if (option == "--format" && (value == "table" || value == "json" || value == "csv")) {
      format = value;
    } else {
      return usage_error("未知参数或参数值");
    }
  }
  // The day count goes in as a bare number expression; by and format go in as quoted strings.
  return SubcommandCall{{std::to_string(days), text_arg(by), text_arg(format)}, std::nullopt, std::nullopt, false};
}

// The value given to set is always passed as a string literal: "true" becomes "\"true\"", and the
// script receives text.
SubcommandParse parse_config(const CliArgs& w) {
  if (w.size() == 2 && w[0] == "get") return SubcommandCall{{text_arg("get"), text_arg(w[1]), "null"}, std::nullopt, std::nullopt, false};
  if (w.size() == 3 && w[0] == "set") {
    return SubcommandCall{{text_arg("set"), text_arg(w[1]), text_arg(w[2])}, std::nullopt, std::nullopt, false};
  }
  return usage_error("config 参数无效");
}

SubcommandParse parse_doctor(const CliArgs& w) {
  bool allow_write = false;
  std::optional<std::string> workspace;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--allow-write" && !allow_write) {
      allow_write = true;
    } else if ((a == "-w" || a == "--workspace") && !workspace) {
      // A folder whose name begins with one hyphen is still a folder here.
      if (i + 1 >= w.size() || blank(w[i + 1]) || starts_with(w[i + 1], "--")) {
        return usage_error("工作区参数缺少有效目录");
      }
      workspace = w[++i];
    } else {
      return usage_error("doctor 参数无效或重复");
    }
  }
  // The run itself never writes: --allow-write only changes what the script checks.
  return SubcommandCall{{"", bool_arg(allow_write)}, 0, workspace, false};
}

// Builds a bit mask of allowed exit codes at compile time; for example codes({0, 2}) sets bits 0
// and 2, giving 5.
constexpr unsigned codes(std::initializer_list<int> list) {
  unsigned mask = 0;
  for (int code : list) mask |= 1u << code;
  return mask;
}

// One row of per-entry settings, read only through spec().
struct EntrySpec {
  // The QuelvarinCore member that the driver awaits.
  const char* export_name;
  // Copied into ScriptRunRequest::timeout for every run.
  std::chrono::seconds timeout;
  // When true, run_script_subcommand installs a Ctrl+C handler and passes that handler's cancel
  // flag to the run.
  bool ctrl_handler;
  unsigned exit_codes;  // bit N set: exit code N is the entry's
  // The grammar that parse_subcommand dispatches to.
  SubcommandParse (*parse)(const CliArgs&);
  // Full help text printed for -h/--help.
  const char* usage;
};

// The table is indexed by the enum's numeric value, so its rows must stay in enum order (kMcp,
// kReview, kProvider, kUsage, kConfig, kDoctor); a new enum value needs a row at the same
// position.
const EntrySpec& spec(ScriptSubcommand which) {
  static const EntrySpec kSpecs[] = {
      {"nativeMcp", std::chrono::seconds(120), true, codes({0, 1, 2, 3, 4, 5, 6}), parse_mcp,
      "用法：quelvarin mcp list\n      quelvarin mcp call <服务 ID> <工具> [--args <JSON对象>] [-w <目录>] "
      "--allow-write\n列举仅显示配置摘要，不启动服务。调用可能修改外部系统。远程凭据沿用桌面系统凭据库；首次 OAuth "
      "授权请在桌面完成。返回 JSON。参数可能进入 shell 历史，请勿传入密钥。\n"},
      {"nativeReview", std::chrono::seconds(300), true, codes({0, 1, 2, 3, 4, 5, 6}), parse_review,
      "用法：quelvarin review [--staged] [-w <目录>]\n独立只读审查，使用已选模型，可能产生费用；默认整个工作区，"
      "--staged 仅暂存区。返回 JSON，完成不代表代码无问题，请核对 findings。\n"},
      {"nativeProvider", std::chrono::seconds(45), false, codes({0, 2, 3, 4, 6}), parse_provider,
      "用法：quelvarin provider list | test <id>\nlist 仅检查本地凭据存在性；test "
      "使用该供应商第一个模型发送小额探测请求，可能产生费用，不执行项目工具，不自动切换供应商。\n"},
      {"nativeUsage", std::chrono::seconds(15), false, codes({0, 2}), parse_usage,
      "用法：quelvarin usage [--days 7] [--by purpose|model|session] [--format table|json|csv]\n"
      "只读取本地用量，不发送模型请求；供应商、模型与会话以报告内匿名编号显示。\n"},
      {"cliPreference", std::chrono::seconds(15), false, codes({0, 2, 3, 6}), parse_config,
      "用法：quelvarin config get <键> | set <键> <值>\n读写桌面普通偏好；布尔/数字/路径数组使用 JSON "
      "值，其他字段使用字符串。禁止保存 API Key 或令牌。尚未保存的键返回 3。\n"},
      {"nativeDoctor", std::chrono::seconds(15), false, codes({0, 3}), parse_doctor,
      "用法：quelvarin doctor [-w <目录>] [--allow-write]\n检查本地配置、凭据存在性和白名单，不发模型请求；"
      "--allow-write 只检查写模式配置，不修改项目文件或执行命令。缺配置返回 3。\n"},
  };
  return kSpecs[static_cast<size_t>(which)];
}

// Fixed texts shown when a run fails. Only mcp and review distinguish a cancelled run, since only
// they install a cancel handler. Doctor's empty text is never printed, because run_after_handler
// shows doctor's own error instead.
const char* run_failure_message(ScriptSubcommand which, bool cancelled) {
  switch (which) {
    case ScriptSubcommand::kMcp: return cancelled ? "MCP 已由用户中断" : "MCP 原生运行失败或超时";
    case ScriptSubcommand::kReview: return cancelled ? "审查已由用户中断" : "审查运行失败或超时";
    case ScriptSubcommand::kProvider: return "供应商管理执行失败，未输出原始配置";
    case ScriptSubcommand::kConfig: return "配置存储读取或更新失败，未输出原始内容";
    case ScriptSubcommand::kUsage: return "用量读取失败，请检查本地存储；未将错误伪装成零用量";
    case ScriptSubcommand::kDoctor: return "";
  }
  return "";
}

// The JSON shape printed for failures on stdout, carrying the same code the process exits with.
Json error_object(const std::string& message, int code) {
  return Json{{"error", message}, {"exitCode", code}, {"success", false}};
}

bool write_line(int fd, const std::string& text) { return write_console(fd, text + "\n"); }

// The output of a grammar, workspace or data-folder failure.
int error_output(ScriptSubcommand which, const std::string& message, int code) {
  // Usage errors go to stderr as plain text, and the code is returned even if that write fails.
  // Every other entry prints a JSON error object on stdout and turns a failed write into 6.
  if (which == ScriptSubcommand::kUsage) {
    write_line(2, message);
  } else if (!write_line(1, to_compact(error_object(message, code)))) {
    return 6;
  }
  return code;
}

// What follows the Ctrl+C handler (when installed): parse, resolve, run, print.
int run_after_handler(ScriptSubcommand which, const CliArgs& words,
                      const std::shared_ptr<std::atomic<bool>>& cancel) {
  SubcommandParse parsed = parse_subcommand(which, words);
  // Any grammar error ends the process with 2 before any script is started.
  if (auto* bad = std::get_if<SubcommandUsageError>(&parsed)) return error_output(which, bad->message, 2);
  SubcommandCall call = std::get<SubcommandCall>(std::move(parsed));

  std::optional<std::string> workspace;
  // Only entries whose parser set a slot resolve a workspace. An absent -w still resolves here,
  // because the option is passed through as nullopt.
  if (call.workspace_slot) {
    auto resolved = resolve_cli_workspace(call.workspace_option);
    if (!resolved) return error_output(which, resolved.error(), 2);
    workspace = *resolved;
    // The placeholder at the slot becomes the quoted resolved path, so the driver receives the
    // real folder.
    call.args[*call.workspace_slot] = script_string_literal(*workspace);
  }

  // These entries print their fixed failure text instead of the data-folder error's own message.
  const bool reports_run_failure = which == ScriptSubcommand::kProvider ||
                                   which == ScriptSubcommand::kConfig ||
                                   which == ScriptSubcommand::kUsage;
  auto data_dir = cli_data_dir();
  if (!data_dir) {
    if (reports_run_failure) return error_output(which, run_failure_message(which, false), 6);
    return error_output(which, data_dir.error(), 6);
  }

  ScriptRunRequest request;
  request.driver_script = build_subcommand_driver(which, call.args);
  request.timeout = spec(which).timeout;
  request.task_workspace = workspace;
  request.app_data_root = *data_dir;
  request.cancel_flag = cancel;
  request.allow_write = call.allow_write;
  // Sandbox availability is probed again on every run and passed to the script as a flag.
  request.sandbox_available = probe_command_sandbox().available;
  request.services = headless_script_services();
  auto result = run_script_task(std::move(request));

  if (!result) {
    // Doctor reports the run's own error text, with code 6.
    if (which == ScriptSubcommand::kDoctor) return error_output(which, result.error(), 6);
    const bool cancelled = cancel->load();
    // Exit code 5 means an interrupt only for the entries that have a cancel handler; every other
    // failure is 6.
    const int code = cancelled && (which == ScriptSubcommand::kMcp || which == ScriptSubcommand::kReview) ? 5 : 6;
    return error_output(which, run_failure_message(which, cancelled), code);
  }

  // Computed before printing, so each branch below can report or wrap it.
  int code = subcommand_exit_code(which, *result);
  switch (which) {
    case ScriptSubcommand::kUsage: {
      // Usage prints the script's "output" text as is, with no newline added. A missing or
      // non-string "output" ends with 6 and no output.
      auto output = result->is_object() ? json_string(*result, "output") : std::nullopt;
      if (!output) return 6;  // nothing printable: never report an empty success
      write_console(1, *output);
      return code;
    }
    case ScriptSubcommand::kDoctor: {
      Json data = std::move(*result);
      // The platform report is attached only when the result is an object; other results are
      // wrapped unchanged.
      if (data.is_object()) data["platform"] = doctor_platform_report();
      // success is true only for code 0, so doctor's "missing config" code 3 prints success false.
      Json wrapped{{"data", std::move(data)}, {"exitCode", code}, {"success", code == 0}};
      return write_line(1, to_compact(wrapped)) ? code : 6;
    }
    // Every other entry prints the result JSON compactly and exits with the validated code; a
    // failed write turns it into 6.
    default: return write_line(1, to_compact(*result)) ? code : 6;
  }
}

}  // namespace

SubcommandParse parse_subcommand(ScriptSubcommand which, const CliArgs& words) {
  return spec(which).parse(words);
}

std::string_view subcommand_usage_text(ScriptSubcommand which) { return spec(which).usage; }

// Arguments are joined with bare commas, for example nativeMcp("list","",null,null,{},false). The
// result is an async arrow that stringifies the awaited export.
std::string build_subcommand_driver(ScriptSubcommand which, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ',';
    joined += args[i];
  }
  return std::string("(async()=>JSON.stringify(await QuelvarinCore.") + spec(which).export_name + "(" + joined +
         ")))()";
}

// A non-object result, a missing or non-integer exitCode, or a code outside 0..6 gives 6.
int subcommand_exit_code(ScriptSubcommand which, const Json& result) {
  if (!result.is_object()) return 6;
  auto it = result.find("exitCode");
  if (it == result.end() || !it->is_number_integer()) return 6;
  const long long code = it->get<long long>();
  // The range check keeps the shift within the mask. For example provider's set {0,2,3,4,6} has no
  // bit 5, so exitCode 5 becomes 6.
  if (code < 0 || code > 6 || !(spec(which).exit_codes & (1u << code))) return 6;
  return static_cast<int>(code);
}

int run_script_subcommand(ScriptSubcommand which, const CliArgs& words) {
  attach_parent_console();
  // Help is taken only when it is the sole word; "-h" next to other words goes to the parser and
  // fails there.
  if (words.size() == 1 && (words[0] == "-h" || words[0] == "--help")) {
    return write_console(1, subcommand_usage_text(which)) ? 0 : 6;
  }
  if (!spec(which).ctrl_handler) {
    // Nothing sets this flag: Ctrl+C ends the process the default way.
    return run_after_handler(which, words, std::make_shared<std::atomic<bool>>(false));
  }
  // Failing to register the handler ends the run with 6 before parsing, so Ctrl+C is never left
  // without a handler for these entries.
  auto guard = install_ctrl_handler();
  if (!guard) {
    write_console(2, which == ScriptSubcommand::kMcp ? "无法注册 MCP 中断处理器\n" : "无法注册审查中断处理器\n");
    return 6;
  }
  int code = run_after_handler(which, words, guard->cancel_flag());
  // The handler is removed only after the run and all printing are done, so a late Ctrl+C still
  // sets the flag instead of ending the process.
  remove_ctrl_handler(*guard);
  return code;
}

// Thin per-entry wrappers that select the enum value.
int run_mcp_cli(const CliArgs& args) { return run_script_subcommand(ScriptSubcommand::kMcp, args); }
int run_review_cli(const CliArgs& args) { return run_script_subcommand(ScriptSubcommand::kReview, args); }
int run_provider_cli(const CliArgs& args) { return run_script_subcommand(ScriptSubcommand::kProvider, args); }
int run_usage_cli(const CliArgs& args) { return run_script_subcommand(ScriptSubcommand::kUsage, args); }
int run_config_cli(const CliArgs& args) { return run_script_subcommand(ScriptSubcommand::kConfig, args); }
int run_doctor_cli(const CliArgs& args) { return run_script_subcommand(ScriptSubcommand::kDoctor, args); }

}  // namespace qv
