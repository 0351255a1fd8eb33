/*
 * Carries out the headless native run: it parses the options, turns them into a compact JSON
 * request, wraps that request in a script that calls runNativeHeadless, and hands the script to
 * the script host through build_headless_run. While the run lasts, each event goes through
 * print_run_event. At the end the result is printed for the chosen format, and its exitCode
 * becomes the process exit code. stdout_lock and stderr_lock serialise writes to the two streams,
 * so events from any thread and the final result do not interleave. Exit code 2 marks usage and
 * workspace errors, 5 an interrupted run and 6 an internal failure.
 */
#include "app/native_cli.h"

#include <cstdio>
#include <mutex>

#include "app/cli_entries.h"
#include "app/cli_workspace.h"
#include "app/headless_services.h"
#include "app/help_text.h"
#include "common/script_literal.h"
#include "common/utf8.h"
#include "platform/console.h"
#include "platform/data_dir.h"
#include "tools/process/sandbox.h"

namespace qv {

std::string_view output_format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::kText: return "text";
    case OutputFormat::kJson: return "json";
    case OutputFormat::kStreamJson: return "stream-json";
  }
  // Reached only for a value outside the three enumerators.
  return "text";
}

namespace {

// Returns an empty string when s is all whitespace; otherwise it drops leading and trailing space,
// tab, CR, LF, form feed and vertical tab.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<OutputFormat> parse_output_format(const std::string& normalised) {
  if (normalised == "text") return OutputFormat::kText;
  if (normalised == "json") return OutputFormat::kJson;
  // Three spellings name the streaming format; the caller has already trimmed and lower-cased the
  // text, so " NDJSON " also matches.
  if (normalised == "stream-json" || normalised == "stream_json" || normalised == "ndjson") {
    return OutputFormat::kStreamJson;
  }
  return std::nullopt;
}

// A decimal whole number that fits 32 bits unsigned, with at most one leading "+".
std::optional<uint64_t> parse_round_limit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps value below 2^32 * 10 + 9, so it cannot wrap: "4294967295"
    // passes, "4294967296" is rejected at its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

}  // namespace

// Options are read in order and a repeated option keeps its last value. Bare words are the
// exception: they are joined to the prompt with spaces. A value is taken as the next argument
// whatever it looks like, so `-p --allow-write` sets the prompt to "--allow-write". `-h` returns
// help only if no usage error came earlier in the list.
NativeParseOutcome parse_native_options(const CliArgs& args) {
  NativeRunOptions opts;
  auto usage = [](std::string m) -> NativeParseOutcome { return NativeUsageError{std::move(m)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-h" || a == "--help") return NativeHelpRequested{};
    if (a == "-p" || a == "--prompt") {
      if (!has_next) return usage("--prompt 需要一个文本参数");
      opts.prompt = args[++i];
    } else if (a == "-w" || a == "--workspace") {
      if (!has_next) return usage("--workspace 需要一个目录参数");
      opts.workspace = args[++i];
    } else if (a == "-o" || a == "--output-format") {
      if (!has_next) return usage("--output-format 需要一个参数");
      // The format is trimmed and lower-cased in ASCII only, so " JSON " becomes json; an error
      // message shows this normalised text.
      std::string norm = trim(args[++i]);
      for (char& c : norm) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      auto format = parse_output_format(norm);
      if (!format) return usage("不支持的输出格式：" + norm + "（可选 text / json / stream-json）");
      opts.output_format = *format;
    } else if (a == "-m" || a == "--model") {
      if (!has_next) return usage("--model 需要一个参数");
      opts.model = args[++i];
    } else if (a == "--max-rounds") {
      if (!has_next) return usage("--max-rounds 需要一个整数");
      const std::string& v = args[++i];
      auto rounds = parse_round_limit(v);
      // A sign other than one leading "+", spaces, or values past 32 bits are rejected here; zero
      // passes parse_round_limit and is refused on the next line with its own message.
      if (!rounds) return usage("--max-rounds 需要正整数，收到 " + v);
      if (*rounds == 0) return usage("--max-rounds 必须大于 0");
      opts.max_rounds = static_cast<uint32_t>(*rounds);
    } else if (a == "--allow-write") {
      opts.allow_write = true;
    } else if (a == "--api-key") {
      if (!has_next) return usage("--api-key 需要一个参数");
      // The value is examined before i moves, so a blank or `--`-prefixed key is refused rather
      // than taken as the key.
      const std::string& v = args[i + 1];
      if (trim(v).empty() || v.rfind("--", 0) == 0) return usage("--api-key 需要非空密钥参数");
      opts.api_key = v;
      ++i;
    } else if (a.size() >= 10 && a.rfind("--api-key=", 0) == 0) {
      return usage("--api-key 请使用空格分隔参数，不支持等号形式");
    } else if (a.size() >= 2 && a.rfind("--", 0) == 0) {
      return usage("未知参数：" + a);
    } else {
      // Bare words append to the prompt with one space; `-p` replaces whatever was built, so
      // {"b","-p","a"} gives the prompt "a".
      opts.prompt = opts.prompt ? *opts.prompt + " " + a : a;
    }
  }
  if (!opts.prompt) return usage("缺少任务内容：请用 --prompt <文本> 或在命令后直接写任务");
  // An all-whitespace prompt is refused, but a non-blank prompt is kept untrimmed.
  if (trim(*opts.prompt).empty()) return usage("任务内容不能为空");
  return opts;
}

std::string build_headless_request(const NativeRunOptions& options, std::string_view workspace) {
  OrderedJson req;
  // Each text field passes through utf8_repair before serialisation; the API key is never written
  // into the request.
  req["prompt"] = utf8_repair(options.prompt.value_or(""));
  req["workspace"] = utf8_repair(workspace);
  req["outputFormat"] = std::string(output_format_name(options.output_format));
  req["allowWrite"] = options.allow_write;
  // An empty model string still counts as set and is written as "".
  if (options.model) req["model"] = utf8_repair(*options.model);
  if (options.max_rounds) req["maxRounds"] = *options.max_rounds;
  return to_compact(req);
}

std::string build_native_driver_script(std::string_view request_text) {
  // The request is embedded as a script string literal, so quotes and line separators in the
  // prompt cannot end the literal early.
  const std::string safe = script_string_literal(request_text);
  // The script polls the cancellation hook once before starting and then every 10 ms, aborting the
  // controller with an AbortError. Each event is forwarded as JSON text, and the result is
  // returned stringified. The timer is cleared in finally, so a failed run does not keep polling.
  return "(async()=>{const controller=new AbortController();const poll=()=>{if(__quelvarinCancellationRequested())controller.abort(new DOMException('用户中断任务','AbortError'));};poll();const timer=setInterval(poll,10);try{return JSON.stringify(await QuelvarinCore.runNativeHeadless(" +
         safe +
         ",{signal:controller.signal,onEvent:event=>__quelvarinEmitEvent(JSON.stringify(event))}));}finally{clearInterval(timer);}})()";
}

namespace {
std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

Status print_run_event(OutputFormat format, std::string_view event_json) {
  // stream-json relays the event text unparsed, so a malformed event still goes out as received,
  // one per line.
  if (format == OutputFormat::kStreamJson) {
    std::lock_guard<std::mutex> lock(stdout_lock());
    std::string line(event_json);
    line += '\n';
    if (!write_console(1, line)) return fail("标准输出不可用");
    return {};
  }
  auto event = parse_json(event_json);
  if (!event) return fail("事件格式无效");
  // A valid event that is not an object, or whose type is neither notice nor error, is dropped and
  // counts as success.
  if (!event->is_object()) return {};
  auto type = json_string(*event, "type");
  if (type != "notice" && type != "error") return {};
  // A notice or error without a string message prints a fixed default message.
  std::string message = json_string(*event, "message").value_or("任务通知");
  message += '\n';
  std::lock_guard<std::mutex> lock(stderr_lock());
  if (!write_console(2, message)) return fail("标准错误输出不可用");
  return {};
}

int native_exit_code(const Json& result) {
  // Anything but an object with an integer exitCode from 0 to 6 yields 6; for example 7, -1, 1.5
  // and "1" all do.
  if (!result.is_object()) return 6;
  auto it = result.find("exitCode");
  if (it == result.end() || !it->is_number_integer()) return 6;
  long long code = it->get<long long>();
  return (code >= 0 && code <= 6) ? static_cast<int>(code) : 6;
}

bool print_native_result(OutputFormat format, const Json& result) {
  std::string out;
  switch (format) {
    case OutputFormat::kText: {
      auto text = result.is_object() ? json_string(result, "text") : std::nullopt;
      // A missing or non-string text still prints an empty line.
      out = text.value_or("") + "\n";
      break;
    }
    case OutputFormat::kJson: {
      // Without a payload, json output is the literal null on one line.
      Json payload = nullptr;
      if (result.is_object()) {
        auto it = result.find("payload");
        if (it != result.end()) payload = *it;
      }
      out = to_compact(payload) + "\n";
      break;
    }
    // stream-json writes nothing at the end and reports success.
    case OutputFormat::kStreamJson: return true;
  }
  std::lock_guard<std::mutex> lock(stdout_lock());
  return write_console(1, out);
}

Json native_failure_result(const std::string& message, int exit_code) {
  return Json{{"success", false},
              {"text", message},
              {"exitCode", exit_code},
              {"payload", Json{{"success", false}, {"error", message}, {"exitCode", exit_code}}}};
}

Result<Json> build_headless_run(const NativeRunOptions& options, const std::string& workspace,
                                const std::filesystem::path& data_dir,
                                std::shared_ptr<std::atomic<bool>> cancel_flag, RunEventSink sink,
                                std::shared_ptr<const ScriptRunServices> services) {
  // Serialisation and encoding failures are caught separately, so each returns its own message
  // instead of escaping as an exception.
  std::string request_text;
  try {
    request_text = build_headless_request(options, workspace);
  } catch (const std::exception&) {
    return fail("无法序列化任务");
  }
  std::string driver;
  try {
    driver = build_native_driver_script(request_text);
  } catch (const std::exception&) {
    return fail("无法编码任务");
  }

  ScriptRunRequest request;
  request.driver_script = std::move(driver);
  // A run is allowed 1800 seconds, thirty minutes.
  request.timeout = std::chrono::seconds(1800);
  request.task_workspace = workspace;
  request.app_data_root = data_dir;
  request.cancel_flag = std::move(cancel_flag);
  request.event_sink = std::move(sink);
  request.provider_key_override = options.api_key;
  request.allow_write = options.allow_write;
  // Only whether confinement works matters here; the reason is for the status command.
  request.sandbox_available = probe_command_sandbox().available;
  request.cancel_grace = true;
  // Tests pass their own services; a null pointer selects the shared headless services.
  request.services = services ? std::move(services) : headless_script_services();
  return run_script_task(std::move(request));
}

namespace {

int usage_error(const std::string& message) {
  // Usage errors go to standard error with the full help text appended, and always exit with 2.
  std::string text = "参数错误：" + message + "\n\n" + std::string(help_text());
  write_console(2, text);
  return 2;
}

// Prints the end of a run and answers the exit code.
int finish_run(OutputFormat format, const Json& result) {
  int code = native_exit_code(result);
  // The exit code is read before printing, but a failed write to standard output overrides it with
  // 6.
  if (!print_native_result(format, result)) return 6;
  return code;
}

}  // namespace

int run_native_cli(const CliArgs& args) {
  attach_parent_console();
  auto parsed = parse_native_options(args);
  // Usage errors and help return before the Ctrl+C handler is installed, so they need no cleanup.
  if (auto* error = std::get_if<NativeUsageError>(&parsed)) return usage_error(error->message);
  if (std::holds_alternative<NativeHelpRequested>(parsed)) {
    write_console(1, help_text());
    return 0;
  }
  const auto& options = std::get<NativeRunOptions>(parsed);

  auto workspace = resolve_cli_workspace(options.workspace);
  if (!workspace) {
    write_console(2, "工作目录无效：" + workspace.error() + "\n");
    return 2;
  }
  if (options.api_key) {
    write_console(2, "警告：--api-key 会暴露在 shell 历史和进程列表中，请优先使用环境变量或系统凭据库。\n");
  }

  auto guard = install_ctrl_handler();
  // Failing to install the Ctrl+C handler ends with 6 before any run starts.
  if (!guard) {
    write_console(2, guard.error() + "\n");
    return 6;
  }
  const OutputFormat format = options.output_format;
  RunEventSink sink = [format](const std::string& event) { return print_run_event(format, event); };

  // Starts as a failure so that a missing data directory flows through the same failure printing
  // as a host error.
  Result<Json> outcome = fail("");
  auto data_dir = cli_data_dir();
  if (!data_dir) {
    outcome = fail(data_dir.error());
  } else {
    outcome = build_headless_run(options, *workspace, *data_dir, guard->cancel_flag(), sink);
  }

  int code;
  if (outcome) {
    code = finish_run(format, *outcome);
  } else {
    // The flag is read once, after the run has ended: a host failure during Ctrl+C is an
    // interruption, any other one an internal error.
    code = guard->cancel_flag()->load() ? 5 : 6;
    Json result = native_failure_result(outcome.error(), code);
    bool printed = true;
    // In stream-json the failure is also sent as a final result event; if that write fails, the
    // exit code becomes 6 and nothing else is printed.
    if (format == OutputFormat::kStreamJson) {
      Json event{{"type", "result"}, {"success", false}, {"text", outcome.error()}, {"exitCode", code}};
      printed = static_cast<bool>(sink(to_compact(event)));
    }
    code = printed ? finish_run(format, result) : 6;
  }
  // Every path after the handler is installed reaches this removal, including host failures.
  remove_ctrl_handler(*guard);
  return code;
}

}  // namespace qv
