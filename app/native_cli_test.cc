#include "app/native_cli.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Each case: arguments -> "ERR:<usage message>", "HELP", or the request text for /w.
std::string outcome(const CliArgs& args) {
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
  for (const auto& c : cases) EXPECT_EQ(native_exit_code(c.result), c.code) << c.result.dump();
}

}  // namespace
}  // namespace qv
