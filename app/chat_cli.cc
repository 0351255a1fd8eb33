#include "app/chat_cli.h"

#include <optional>

#include "app/chat_input.h"
#include "app/cli_entries.h"
#include "app/cli_workspace.h"
#include "app/headless_services.h"
#include "common/script_literal.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/console.h"
#include "platform/data_dir.h"
#include "platform/terminal_input.h"
#include "script_host/script_run.h"
#include "tools/process/sandbox.h"

namespace qv {

namespace {

constexpr const char* kUsage =
    "用法：quelvarin chat [-w 目录] [--allow-write] [--session 会话ID]\n"
    "默认只读；写权限须显式开启，高风险工具用 y/n/a 确认。/help 列出共享命令，/exit 退出。"
    "Ctrl+C 停止当前任务，再按一次退出；输入新任务后重新计数。使用已配置模型，可能产生费用。\n";
constexpr const char* kBanner = "Quelvarin 交互会话。/help 查看命令，/exit 退出。\n> ";
constexpr const char* kStopNotice = "\n任务已停止；再次 Ctrl+C 退出，或输入新任务继续。\n> ";
constexpr const char* kInvalidArgs = "chat 参数无效或重复";
constexpr const char* kCommandsDriver =
    "(async()=>JSON.stringify({commands:await QuelvarinCore.nativeChatCommands()}))()";
constexpr std::chrono::seconds kTaskTimeout{1800};

// The task driver; the first {} takes the request literal, the second the session value.
constexpr const char* kTaskDriverTemplate =
    "(async()=>{\n"
    "                const controller=new AbortController();const check=()=>{if(__quelvarinCancellationRequested())controller.abort(new DOMException('用户中断','AbortError'));};\n"
    "                check();const timer=setInterval(check,10);\n"
    "                try{return JSON.stringify(await QuelvarinCore.runNativeHeadless({},{sessionId:{}??undefined,slashCommands:true,signal:controller.signal,\n"
    "                    onEvent:event=>__quelvarinEmitEvent(JSON.stringify(event)),\n"
    "                    onApprovalRequest:request=>QuelvarinCore.terminalApproval(request,{poll:__quelvarinPollInput,signal:controller.signal,\n"
    "                        prompt:(request,invalid)=>__quelvarinEmitEvent(JSON.stringify({type:'approval',summary:(invalid?'请输入 y/n/a。':'')+request.summary,tool:request.tool}))})\n"
    "                }));}finally{clearInterval(timer);}\n"
    "            })()";

bool usable_value(const CliArgs& args, size_t i) {
  if (i >= args.size()) return false;
  const std::string& v = args[i];
  return !is_blank_text(v) && v.rfind('-', 0) != 0;
}

int fail_with(const std::string& message, int code) {
  write_console(2, message + "\n");
  return code;
}

}  // namespace

std::string_view chat_usage_text() { return kUsage; }
std::string_view chat_commands_driver() { return kCommandsDriver; }

ChatParseOutcome parse_chat_options(const CliArgs& args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) return ChatHelpRequested{};
  ChatOptions opts;
  bool write_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-w" || a == "--workspace") {
      if (opts.workspace) return ChatUsageError{kInvalidArgs};
      if (!usable_value(args, i + 1)) return ChatUsageError{"缺少工作区目录"};
      opts.workspace = args[++i];
    } else if (a == "--session") {
      if (opts.session_id) return ChatUsageError{kInvalidArgs};
      if (!usable_value(args, i + 1) || args[i + 1].size() > kChatSessionIdMaxBytes) {
        return ChatUsageError{"缺少有效会话 ID"};
      }
      opts.session_id = args[++i];
    } else if (a == "--allow-write") {
      if (write_seen) return ChatUsageError{kInvalidArgs};
      write_seen = true;
      opts.allow_write = true;
    } else {
      return ChatUsageError{kInvalidArgs};
    }
  }
  return opts;
}

std::string build_chat_driver_script(std::string_view line, std::string_view workspace,
                                     bool allow_write, const std::optional<std::string>& session_id) {
  OrderedJson request;
  request["prompt"] = utf8_repair(line);
  request["workspace"] = utf8_repair(workspace);
  request["allowWrite"] = allow_write;
  request["outputFormat"] = "json";
  const std::string values[2] = {script_string_literal(to_compact(request)),
                                 session_id ? script_string_literal(*session_id) : std::string("null")};
  std::string script;
  std::string_view tmpl = kTaskDriverTemplate;
  size_t filled = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (filled < 2 && tmpl.compare(i, 2, "{}") == 0) {
      script += values[filled++];
      ++i;
    } else {
      script += tmpl[i];
    }
  }
  return script;
}

ChatOutcome chat_outcome(const Json& value) {
  ChatOutcome out;
  if (value.is_object()) {
    auto payload = value.find("payload");
    if (payload != value.end() && payload->is_object()) {
      auto session = payload->find("session");
      if (session != payload->end() && session->is_object()) {
        if (auto id = json_string(*session, "id")) out.session_id = *id;
      }
    }
    auto commands = value.find("commands");
    if (commands != value.end() && commands->is_array()) {
      for (const Json& c : *commands) {
        std::string name = c.is_object() ? json_string(c, "name").value_or("") : "";
        std::string description = c.is_object() ? json_string(c, "description").value_or("") : "";
        out.text += "/" + name + " — " + description + "\n";
      }
      return out;
    }
    auto code = value.find("exitCode");
    if (code != value.end() && code->is_number_integer() && code->get<long long>() == 0) return out;
  }
  std::optional<std::string> text = value.is_object() ? json_string(value, "text") : std::nullopt;
  out.text = "\n" + text.value_or("任务未完成") + "\n";
  return out;
}

int run_chat_cli(const CliArgs& args) {
  attach_parent_console();
  ChatParseOutcome parsed = parse_chat_options(args);
  if (std::holds_alternative<ChatHelpRequested>(parsed)) return write_terminal_text(kUsage) ? 0 : 6;
  if (auto* error = std::get_if<ChatUsageError>(&parsed)) return fail_with(error->message, 2);
  ChatOptions opts = std::get<ChatOptions>(std::move(parsed));

  auto workspace = resolve_cli_workspace(opts.workspace);
  if (!workspace) return fail_with(workspace.error(), 2);
  auto data_dir = cli_data_dir();
  if (!data_dir) return fail_with(data_dir.error(), 6);
  std::optional<InputKind> kind = classify_input(0);
  if (!kind) return fail_with("标准输入不可用", 6);

  // Declared before the input and the handler, so that it is released after them: the
  // terminal gets its own mode back on every way out.
  std::optional<TerminalModeGuard> mode;
  if (*kind == InputKind::kTerminal) {
    auto entered = enter_line_editing_mode(0);
    if (!entered) return fail_with(entered.error(), 6);
    mode.emplace(std::move(*entered));
  }
  ChatInput input(0, *kind);
  auto handler = install_ctrl_handler();
  if (!handler) return fail_with(handler.error(), 6);
  std::shared_ptr<std::atomic<bool>> cancel = handler->cancel_flag();
  std::shared_ptr<std::atomic<bool>> force = handler->force_flag();

  if (Status s = write_terminal_text(kBanner); !s) return fail_with(s.error(), 6);
  std::shared_ptr<const ScriptRunServices> services = headless_script_services();
  std::optional<std::string> session_id = opts.session_id;
  bool stop_notice_shown = false;

  for (;;) {
    if (force->load()) return 5;
    if (cancel->load() && !stop_notice_shown) {
      {
        std::lock_guard<std::mutex> lock(input.lock());
        input.discard_pending();
      }
      if (Status s = write_terminal_text(kStopNotice); !s) return fail_with(s.error(), 6);
      stop_notice_shown = true;
    }
    std::optional<std::string> line;
    {
      std::lock_guard<std::mutex> lock(input.lock());
      auto polled = input.poll();
      if (!polled) return fail_with(polled.error(), 6);
      if (std::holds_alternative<PollEnded>(*polled)) return 0;
      if (auto* got = std::get_if<PollLine>(&*polled)) {
        line = std::move(got->text);
      } else {
        input.wait_for_input(10);
      }
    }
    if (!line) continue;

    std::string trimmed(trim_white_space(*line));
    if (trimmed.empty()) {
      if (Status s = write_terminal_text("> "); !s) return fail_with(s.error(), 6);
      continue;
    }
    if (trimmed == "/exit") return 0;
    // A new task: the next Ctrl+C counts as a first press again.
    cancel->store(false);

    ScriptRunRequest request;
    request.driver_script = trimmed == "/help"
                                ? std::string(kCommandsDriver)
                                : build_chat_driver_script(trimmed, *workspace, opts.allow_write, session_id);
    request.timeout = kTaskTimeout;
    request.task_workspace = *workspace;
    request.app_data_root = *data_dir;
    request.cancel_flag = cancel;
    request.event_sink = [](const std::string& event) { return render_chat_event(event); };
    request.input_source = [&input]() { return chat_input_source(input); };
    request.allow_write = opts.allow_write;
    request.sandbox_available = probe_command_sandbox().available;
    request.cancel_grace = true;
    request.services = services;
    Result<Json> result = run_script_task(std::move(request));

    std::string text;
    if (!result) {
      // The host's failure text is not for the user; whether Ctrl+C caused it is.
      text = cancel->load() ? "\n任务已中断。\n" : "\n交互运行失败，未确认任务完成。\n";
    } else {
      ChatOutcome outcome = chat_outcome(*result);
      if (outcome.session_id) session_id = std::move(outcome.session_id);
      text = std::move(outcome.text);
    }
    if (!text.empty()) {
      if (Status s = write_terminal_text(text); !s) return fail_with(s.error(), 6);
    }
    if (!cancel->load()) {
      if (Status s = write_terminal_text("\n> "); !s) return fail_with(s.error(), 6);
    }
    stop_notice_shown = false;
  }
}

}  // namespace qv
