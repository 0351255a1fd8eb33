// Runs the agent-loop driver and the round benchmark driver (tests/e2e/fixtures) inside
// the real embedded engine (the QuickJS release the headless host uses), against a
// small in-script fake of the file commands, so engine gaps in the run pipeline (missing
// built-ins, promise ordering) show up here rather than in a headless run. The model is
// scripted inside the drivers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/engine_test_support.h"

namespace {

constexpr const char* kFakeHost = R"JS(
var files = { "hello.txt": "你好，世界\n" };
var sent = [];
async function invoke(command, args) {
  await null;
  sent.push(command);
  switch (command) {
    case "get_cwd": return { success: true, data: "/work/ws", error: null };
    case "read_file":
      if (Object.prototype.hasOwnProperty.call(files, args.path)) return { success: true, data: files[args.path], error: null };
      return { success: false, data: null, error: "Failed to read file " + args.path };
    case "get_runtime_environment": return { os: "linux", arch: "x86_64" };
  }
  throw new Error("原生运行时尚未接入该命令");
}
)JS";

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(QV_E2E_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Evaluates the host, the bundle and one driver; answers the JSON of the global `result`
// once every job has run, or the first exception.
std::string run_driver(const char* driver, const char* result, const std::string& prelude = "") {
  return qv::testing::run_bundle_in_engine(kFakeHost + prelude, read_fixture(driver), result, true);
}

TEST(AgentLoopInEngine, TheDriverScenariosPass) {
  const std::string out = run_driver("agent_loop_driver.js", "__qvDriverResult");
  ASSERT_EQ(out.rfind("{\"success\":true", 0), 0u) << out;
  for (const char* scenario :
       {R"("name":"read_then_done")", R"("name":"round_limit")", R"("name":"thinking_only")", R"("name":"empty_stream")"}) {
    EXPECT_NE(out.find(scenario), std::string::npos) << scenario << " in " << out;
  }
  EXPECT_NE(out.find(R"("exitCode":4,"text":"STREAM_EMPTY_RESPONSE")"), std::string::npos) << out;
}

// The per-round overhead is printed for the benchmark record, never asserted.
TEST(AgentLoopInEngine, TheRoundBenchmarkRunsEveryRound) {
  const std::string out = run_driver("agent_round_bench.js", "__qvBenchResult", "var __QV_BENCH_ROUNDS__ = 100;\n");
  EXPECT_NE(out.find(R"("rounds":100,"historyMessages":100,"toolCalls":100)"), std::string::npos) << out;
  std::printf("agent round benchmark: %s\n", out.c_str());
}

}  // namespace
