/*
 * Checks the script subcommands' grammar, driver text, exit-code filtering and help-text sizes
 * without running a real entry. One test also runs a stub QuelvarinCore through the script host,
 * confirming that JSON tool arguments arrive as a plain object. The helpers error_of and call_of
 * pull one side out of the parse variant so each case can be a single table row.
 */
#include "app/script_cli.h"

#include <gtest/gtest.h>

#include "app/headless_services.h"
#include "platform/test_support.h"
#include "script_host/script_run.h"

namespace qv {
namespace {

using S = ScriptSubcommand;

// Returns "" for a successful parse, so a case expecting an error fails with a visible empty
// message.
std::string error_of(S which, const CliArgs& words) {
  auto parsed = parse_subcommand(which, words);
  auto* bad = std::get_if<SubcommandUsageError>(&parsed);
  return bad ? bad->message : "";
}

// On a parse error it records a failure that shows the error text, then returns an empty call so
// the test can continue.
SubcommandCall call_of(S which, const CliArgs& words) {
  auto parsed = parse_subcommand(which, words);
  auto* call = std::get_if<SubcommandCall>(&parsed);
  EXPECT_NE(call, nullptr) << error_of(which, words);
  return call ? *call : SubcommandCall{};
}

// Each row pairs words with the exact message. Messages are matched in full, so rewording any of
// them requires updating this table.
TEST(ScriptCli, GrammarErrors) {
  const std::string mcp_usage = "用法：mcp list 或 mcp call <服务 ID> <工具> --allow-write";
  struct Case {
    S which;
    CliArgs words;
    std::string message;
  } cases[] = {
      {S::kMcp, {}, mcp_usage},
      {S::kMcp, {"list", "x"}, mcp_usage},
      {S::kMcp, {"call", "s"}, mcp_usage},
      {S::kMcp, {"call", " ", "t", "--allow-write"}, mcp_usage},
      {S::kMcp, {"call", "s", "-t", "--allow-write"}, mcp_usage},
      {S::kMcp, {"call", "s", "t"}, "调用 MCP 必须显式传入 --allow-write"},
      {S::kMcp, {"call", "s", "t", "--args", "[1]", "--allow-write"}, "工具参数必须是 JSON 对象"},
      {S::kMcp, {"call", "s", "t", "--args", "{x", "--allow-write"}, "工具参数必须是有效 JSON 对象"},
      {S::kMcp, {"call", "s", "t", "--args", std::string(1048577, ' '), "--allow-write"},
       "缺少 JSON 参数或参数超过 1 MiB"},
      {S::kMcp, {"call", "s", "t", "--allow-write", "--args"}, "缺少 JSON 参数或参数超过 1 MiB"},
      {S::kMcp, {"call", "s", "t", "--allow-write", "--allow-write"}, "MCP 参数无效或重复"},
      {S::kMcp, {"call", "s", "t", "--allow-write", "-w", "-x"}, "缺少工作区目录"},
      {S::kMcp, {"call", "s", "t", "--bogus"}, "MCP 参数无效或重复"},
      {S::kReview, {"--staged", "--staged"}, "review 参数无效或重复"},
      {S::kReview, {"-w"}, "工作区参数缺少有效目录"},
      {S::kReview, {"x"}, "review 参数无效或重复"},
      {S::kProvider, {}, "provider 参数无效"},
      {S::kProvider, {"test"}, "provider 参数无效"},
      {S::kProvider, {"list", "x"}, "provider 参数无效"},
      {S::kUsage, {"--days", "0"}, "统计天数必须为 1–60"},
      {S::kUsage, {"--days", "61"}, "统计天数必须为 1–60"},
      {S::kUsage, {"--days", "+7"}, "未知参数或参数值"},
      {S::kUsage, {"--days", "12345678901"}, "统计天数无效"},
      {S::kUsage, {"--days", "4294967296"}, "统计天数无效"},
      {S::kUsage, {"--days", ""}, "统计天数无效"},
      {S::kUsage, {"--days", "7", "--days", "8"}, "参数重复"},
      {S::kUsage, {"--days", "7", "--days"}, "参数重复"},
      {S::kUsage, {"--days"}, "参数缺少值"},
      {S::kUsage, {"bogus"}, "参数缺少值"},
      {S::kUsage, {"--by", "day"}, "未知参数或参数值"},
      {S::kUsage, {"--format", "xml"}, "未知参数或参数值"},
      {S::kConfig, {"get"}, "config 参数无效"},
      {S::kConfig, {"set", "k"}, "config 参数无效"},
      {S::kConfig, {"del", "k"}, "config 参数无效"},
      {S::kDoctor, {"-w", "--allow-write"}, "工作区参数缺少有效目录"},
      {S::kDoctor, {"-w", "  "}, "工作区参数缺少有效目录"},
      {S::kDoctor, {"--allow-write", "--allow-write"}, "doctor 参数无效或重复"},
  };
  // The streamed word count and first word identify the failing row, since the table has no row
  // names.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.which, c.words), c.message) << c.words.size() << " " << (c.words.empty() ? "" : c.words[0]);
  }
}

// Checks the exact driver text and placeholders that each parser produces.
TEST(ScriptCli, DriverArguments) {
  auto list = call_of(S::kMcp, {"list"});
  EXPECT_EQ(build_subcommand_driver(S::kMcp, list.args),
            R"((async()=>JSON.stringify(await QuelvarinCore.nativeMcp("list","",null,null,{},false)))())");
  EXPECT_FALSE(list.workspace_slot);
  EXPECT_FALSE(list.allow_write);

  // The "__proto__" member must survive as text inside JSON.parse instead of being pasted as an
  // object literal.
  auto call = call_of(S::kMcp, {"call", "srv", "tool", "--args", R"({"__proto__":{"a":1}})", "--allow-write"});
  ASSERT_TRUE(call.workspace_slot);
  // Stands in for run_after_handler's workspace step by writing a quoted path into the slot.
  call.args[*call.workspace_slot] = R"("/ws")";
  EXPECT_EQ(build_subcommand_driver(S::kMcp, call.args),
            R"((async()=>JSON.stringify(await QuelvarinCore.nativeMcp("call","/ws","srv","tool",)"
            R"(JSON.parse("{\"__proto__\":{\"a\":1}}"),true)))())");
  EXPECT_TRUE(call.allow_write);

  // A workspace starting with one hyphen is accepted. The write request reaches the script only as
  // argument 1, while the call itself stays read-only.
  auto doctor = call_of(S::kDoctor, {"--allow-write", "-w", "-odd"});
  EXPECT_EQ(doctor.workspace_option, "-odd");
  EXPECT_FALSE(doctor.allow_write);  // the run never writes
  EXPECT_EQ(doctor.args[1], "true");

  // No options yields the defaults; given in any order, the values still land in days, by, format
  // order.
  EXPECT_EQ(call_of(S::kUsage, {}).args, (std::vector<std::string>{"7", R"("purpose")", R"("table")"}));
  EXPECT_EQ(call_of(S::kUsage, {"--format", "csv", "--days", "60", "--by", "model"}).args,
            (std::vector<std::string>{"60", R"("model")", R"("csv")"}));
  EXPECT_EQ(call_of(S::kConfig, {"get", "model"}).args,
            (std::vector<std::string>{R"("get")", R"("model")", "null"}));
  EXPECT_EQ(call_of(S::kConfig, {"set", "thinking", "true"}).args[2], R"("true")");
  EXPECT_EQ(call_of(S::kProvider, {"test", "oneapi-x"}).args,
            (std::vector<std::string>{R"("test")", R"("oneapi-x")"}));
  EXPECT_EQ(call_of(S::kReview, {"--staged"}).args[1], "true");
}

// Each row checks one entry's allowed set or a malformed exitCode (negative, fractional, string,
// array, missing); all of these except allowed codes give 6.
TEST(ScriptCli, ExitCodesOutsideTheEntrysSetBecomeSix) {
  struct Case {
    S which;
    Json result;
    int code;
  } cases[] = {
      {S::kProvider, Json{{"exitCode", 4}}, 4}, {S::kProvider, Json{{"exitCode", 5}}, 6},
      {S::kProvider, Json{{"exitCode", 1}}, 6}, {S::kUsage, Json{{"exitCode", 3}}, 6},
      {S::kConfig, Json{{"exitCode", 3}}, 3},   {S::kDoctor, Json{{"exitCode", 2}}, 6},
      {S::kMcp, Json{{"exitCode", 5}}, 5},      {S::kMcp, Json{{"exitCode", -1}}, 6},
      {S::kMcp, Json{{"exitCode", 1.5}}, 6},    {S::kMcp, Json{{"exitCode", "0"}}, 6},
      {S::kMcp, Json::array(), 6},              {S::kReview, Json::object(), 6},
  };
  for (const auto& c : cases) EXPECT_EQ(subcommand_exit_code(c.which, c.result), c.code) << c.result.dump();
}

// Byte lengths of the UTF-8 help texts, so any edit to a usage string must update its number here.
TEST(ScriptCli, UsageTextsHaveTheirLengths) {
  struct Case {
    S which;
    size_t bytes;
  } cases[] = {{S::kMcp, 357}, {S::kReview, 231}, {S::kProvider, 221},
               {S::kUsage, 200}, {S::kConfig, 218}, {S::kDoctor, 229}};
  for (const auto& c : cases) EXPECT_EQ(subcommand_usage_text(c.which).size(), c.bytes);
}

// In the real engine, tool arguments arrive as a plain object whose "__proto__" member is
// a member: the arguments travel as text and are parsed by the script.
TEST(ScriptCli, ToolArgumentsKeepAProtoMember) {
  // The U+2028 value also checks that a line-separator character survives the string literal and
  // JSON.parse.
  auto call = call_of(S::kMcp, {"call", "srv", "tool", "--args", R"({"__proto__":{"polluted":1},"k":"\u2028"})",
                                "--allow-write"});
  call.args[*call.workspace_slot] = R"("/ws")";
  testing::ScratchDir data;
  ScriptRunRequest request;
  // The stub defines QuelvarinCore before the driver, so the driver awaits the stub and echoes
  // back what it received.
  request.driver_script =
      "QuelvarinCore={nativeMcp:async(op,ws,id,tool,args,write)=>({exitCode:0,op,ws,id,tool,write,"
      "keys:Object.keys(args),plain:Object.getPrototypeOf(args)===Object.prototype,"
      "inherited:({}).polluted===undefined&&args.polluted===undefined,k:args.k})};" +
      build_subcommand_driver(S::kMcp, call.args);
  request.timeout = std::chrono::seconds(10);
  request.app_data_root = data.path();
  request.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  request.services = headless_script_services();
  auto result = run_script_task(std::move(request));
  // The run needs only a scratch data folder, a cancel flag and the headless services; no
  // workspace or sandbox is set.
  ASSERT_TRUE(result.ok()) << result.error();
  // keys lists "__proto__" as an own member, plain confirms the prototype is Object.prototype, and
  // inherited confirms nothing leaked into other objects.
  EXPECT_EQ(*result, (Json{{"exitCode", 0}, {"op", "call"}, {"ws", "/ws"}, {"id", "srv"}, {"tool", "tool"},
                          {"write", true}, {"keys", {"__proto__", "k"}}, {"plain", true}, {"inherited", true},
                          {"k", "\xE2\x80\xA8"}}));
}

}  // namespace
}  // namespace qv
