/*
 * Tests the native run in three layers: option parsing through the request text it yields, the
 * driver script's embedding of that text, and the exit-code rule. The headless-run tests execute
 * the real driver script in the embedded engine against kStandInBundle. That bundle defines the
 * web globals the driver needs and a runNativeHeadless that echoes its request as an event. It
 * then answers according to the prompt and the abort signal.
 */
#include "app/native_cli.h"

#include <gtest/gtest.h>

#include "app/headless_services.h"
#include "platform/test_support.h"

namespace qv {
namespace {

// Each case: arguments -> "ERR:<usage message>", "HELP", or the request text for /w.
std::string outcome(const CliArgs& args) {
  // Folds the three parse outcomes into one string, so the table compares usage errors, help and
  // successful requests alike; the workspace is fixed at "/w".
  auto parsed = parse_native_options(args);
  if (auto* e = std::get_if<NativeUsageError>(&parsed)) return "ERR:" + e->message;
  if (std::holds_alternative<NativeHelpRequested>(parsed)) return "HELP";
  return build_headless_request(std::get<NativeRunOptions>(parsed), "/w");
}

TEST(NativeOptions, Table) {
  struct Case {
    CliArgs args;
    std::string expect;
  } cases[] = {
      {{"-p", "a", "b", "c"}, R"({"prompt":"a b c","workspace":"/w","outputFormat":"text","allowWrite":false})"},
      {{"b", "-p", "a"}, R"({"prompt":"a","workspace":"/w","outputFormat":"text","allowWrite":false})"},
      {{"-p", "--allow-write"}, R"({"prompt":"--allow-write","workspace":"/w","outputFormat":"text","allowWrite":false})"},
      {{"-x", "-"}, R"({"prompt":"-x -","workspace":"/w","outputFormat":"text","allowWrite":false})"},
      {{"--prompt=x"}, "ERR:未知参数：--prompt=x"},
      {{"-p", "t", "--api-key=k"}, "ERR:--api-key 请使用空格分隔参数，不支持等号形式"},
      {{"-p", "t", "-o", " JSON "}, R"({"prompt":"t","workspace":"/w","outputFormat":"json","allowWrite":false})"},
      {{"-p", "t", "-o", "ndjson"}, R"({"prompt":"t","workspace":"/w","outputFormat":"stream-json","allowWrite":false})"},
      {{"-p", "t", "-o", "Yaml"}, "ERR:不支持的输出格式：yaml（可选 text / json / stream-json）"},
      {{"-p", "t", "--max-rounds", "+7", "-m", "", "--allow-write"},
       R"({"prompt":"t","workspace":"/w","outputFormat":"text","allowWrite":true,"model":"","maxRounds":7})"},
      {{"-p", "t", "--max-rounds", " 7"}, "ERR:--max-rounds 需要正整数，收到  7"},
      {{"-p", "t", "--max-rounds", "-1"}, "ERR:--max-rounds 需要正整数，收到 -1"},
      {{"-p", "t", "--max-rounds", "0"}, "ERR:--max-rounds 必须大于 0"},
      {{"-p", "t", "--max-rounds", "4294967296"}, "ERR:--max-rounds 需要正整数，收到 4294967296"},
      {{"-p", "t", "--max-rounds", "4294967295"},
       R"({"prompt":"t","workspace":"/w","outputFormat":"text","allowWrite":false,"maxRounds":4294967295})"},
      {{"-p", "t", "--max-rounds"}, "ERR:--max-rounds 需要一个整数"},
      {{"-p", "t", "--api-key", "--x"}, "ERR:--api-key 需要非空密钥参数"},
      {{"-p", "t", "--api-key", "  "}, "ERR:--api-key 需要非空密钥参数"},
      {{"-p", "t", "--api-key"}, "ERR:--api-key 需要一个参数"},
      {{"-p", "t", "--api-key", "sk-1"}, R"({"prompt":"t","workspace":"/w","outputFormat":"text","allowWrite":false})"},
      {{"-p", "t", "-h", "--bogus"}, "HELP"},
      {{"--bogus", "-h"}, "ERR:未知参数：--bogus"},
      {{}, "ERR:缺少任务内容：请用 --prompt <文本> 或在命令后直接写任务"},
      {{"-p", "   "}, "ERR:任务内容不能为空"},
      {{"-p"}, "ERR:--prompt 需要一个文本参数"},
      {{"-p", "t", "-w"}, "ERR:--workspace 需要一个目录参数"},
      {{"-p", "t", "-o"}, "ERR:--output-format 需要一个参数"},
      {{"-p", "t", "-m"}, "ERR:--model 需要一个参数"},
  };
  // Each argument is bracketed in the label so empty and space-only arguments stay visible in a
  // failure.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(outcome(c.args), c.expect) << label;
  }
}

TEST(NativeOptions, DriverEmbedsTheRequestAsAStringLiteral) {
  std::string script = build_native_driver_script(R"({"prompt":"say \"hi\"\u2028"})");
  EXPECT_NE(script.find(R"(runNativeHeadless("{\"prompt\":\"say \\\"hi\\\"\\u2028\"}",{signal)"),
            std::string::npos)
      << script;
  EXPECT_TRUE(script.starts_with("(async()=>{const controller=new AbortController();"));
}

TEST(NativeResult, ExitCodeTable) {
  struct Case {
    Json result;
    int code;
  } cases[] = {
      {Json{{"exitCode", 0}}, 0}, {Json{{"exitCode", 6}}, 6},  {Json{{"exitCode", 7}}, 6},
      {Json{{"exitCode", -1}}, 6}, {Json{{"exitCode", 1.5}}, 6}, {Json{{"exitCode", "1"}}, 6},
      {Json::object(), 6},         {Json::array({1}), 6},        {Json{{"exitCode", 3}}, 3},
  };
  // Each failure prints the result JSON; the cases reject out-of-range, fractional, string,
  // missing and non-object values.
  for (const auto& c : cases) EXPECT_EQ(native_exit_code(c.result), c.code) << c.result.dump();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A stand-in bundle: the web globals the driver uses and a runNativeHeadless that
// reports what it was given, so the driver script itself runs in the embedded engine.
constexpr const char* kStandInBundle = R"JS(
var AbortController = class { constructor() { this.signal = { aborted: false, reason: undefined }; }
  abort(reason) { if (!this.signal.aborted) { this.signal.aborted = true; this.signal.reason = reason; } } };
var DOMException = class extends Error { constructor(message, name) { super(message); this.name = name; } };
var QuelvarinCore = { runNativeHeadless: async (text, options) => {
  options.onEvent({ type: "start", request: JSON.parse(text) });
  options.onEvent({ type: "text", text: "半" });
  if (JSON.parse(text).prompt === "wait for Ctrl+C") {
    while (!options.signal.aborted) await new Promise((resolve) => setTimeout(resolve, 5));
  }
  if (options.signal.aborted) {
    const r = options.signal.reason;
    return { success: false, exitCode: 5, text: r.name + ":" + r.message + ":" + (r instanceof DOMException), payload: {} };
  }
  return { success: true, exitCode: 0, text: typeof text, payload: { b: 1, a: 2 } };
} };
)JS";

// Copies the shared headless services and replaces only the agent bundle, clearing its bytecode,
// so the shared object itself is left untouched.
std::shared_ptr<const ScriptRunServices> stand_in_services() {
  auto services = std::make_shared<ScriptRunServices>(*headless_script_services());
  services->agent_bundle = kStandInBundle;
  services->agent_bundle_bytecode = {};
  return services;
}

struct RunCapture {
  // Starts as a failure so a capture that never ran cannot pass as success.
  Result<Json> outcome = fail("not run");
  std::vector<std::string> events;
};

// `cancel_on_start`: the first event presses Ctrl+C.
RunCapture run_stand_in(const NativeRunOptions& options, bool cancel_on_start) {
  // Each run gets fresh data and workspace directories.
  testing::ScratchDir data;
  testing::ScratchDir ws;
  RunCapture capture;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  capture.outcome = build_headless_run(
      options, ws.path().string(), data.path(), flag,
      [&capture, flag, cancel_on_start](const std::string& event) -> Status {
        capture.events.push_back(event);
        if (cancel_on_start) flag->store(true);
        return {};
      },
      stand_in_services());
  return capture;
}

// A stream-json run with every option set checks three things: the result keeps the bundle's
// fields, the request reaches the script intact without the API key, and events arrive verbatim
// and in order.
TEST(HeadlessRun, TheDriverHandsTheRequestTextAndRelaysEvents) {
  NativeRunOptions options;
  options.prompt = "修复 \"引号\"";
  options.output_format = OutputFormat::kStreamJson;
  options.allow_write = true;
  options.model = "m";
  options.max_rounds = 3;
  options.api_key = "sk-not-in-request";
  auto run = run_stand_in(options, false);
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  // text is "string" because the bundle reports the typeof of what it received, showing the
  // request came as text; keys appear in sorted order.
  EXPECT_EQ(to_compact(*run.outcome), R"({"exitCode":0,"payload":{"a":2,"b":1},"success":true,"text":"string"})");
  ASSERT_EQ(run.events.size(), 2u);
  auto start = parse_json(run.events[0]);
  ASSERT_TRUE(start);
  const Json& request = (*start)["request"];
  EXPECT_EQ(request["prompt"], "修复 \"引号\"");
  EXPECT_EQ(request["outputFormat"], "stream-json");
  EXPECT_EQ(request["allowWrite"], true);
  EXPECT_EQ(request["model"], "m");
  EXPECT_EQ(request["maxRounds"], 3);
  // The key must not appear in the request the script sees.
  EXPECT_EQ(run.events[0].find("sk-not-in-request"), std::string::npos);
  EXPECT_EQ(run.events[1], R"({"type":"text","text":"半"})");
}

// The prompt makes the bundle wait for the abort signal. The flag raised on the first event must
// reach it through the driver's 10 ms poll, and the bundle then reports the reason's name, message
// and whether it is a DOMException.
TEST(HeadlessRun, CtrlCAbortsTheSignalWithTheInterruptError) {
  NativeRunOptions options;
  options.prompt = "wait for Ctrl+C";
  auto run = run_stand_in(options, true);
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  // An aborted run still returns a result, so the host outcome succeeds and exit code 5 comes from
  // the script.
  EXPECT_EQ(native_exit_code(*run.outcome), 5);
  EXPECT_EQ((*run.outcome)["text"], "AbortError:用户中断任务:true");
}

}  // namespace
}  // namespace qv
