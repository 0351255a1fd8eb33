/*
 * Drives the command host through handle_host_command the way the router would. It checks which
 * refusal each entry gives and how registration, cancellation and the host stop interact with
 * running shell commands and web fetches. The fixture owns a ScriptCommandHost, whose destructor
 * stops the host, and grants write permission by default. call wraps a result as a value or error
 * JSON object; error_of returns only the error text. Long commands run on a second thread while
 * the main thread waits, through wait_registered, for the command's id to be in use before
 * cancelling it.
 */
#include "tools/router/command_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/test_support.h"
#include "tools/process/testing_workspace.h"
#include "transport/test_https_server.h"

namespace qv {
namespace {

class CommandHost : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  testing::SingleRootWorkspace ws{dir.path()};
  ScriptCommandHost host;
  CommandHost() { host.state().write_permission = true; }

  // The reply as the router would print it.
  std::string call(std::string_view name, const Json& args, const TaskWorkspace* w = nullptr) {
    // A null workspace falls back to the fixture's, so call cannot test the no-workspace refusals.
    // error_of passes its pointer through unchanged for those.
    auto r = handle_host_command(host.state(), w ? w : &ws, name, args);
    if (!r.ok()) return Json{{"error", r.error()}}.dump();
    return OrderedJson{{"value", *r}}.dump();
  }
  std::string error_of(std::string_view name, const Json& args, const TaskWorkspace* w) {
    auto r = handle_host_command(host.state(), w, name, args);
    return r.ok() ? "<ok>" : r.error();
  }
};

// Each case relaxes one more condition than the one before, so the expected error shows which
// check comes next. The order is: write permission, workspace, argument types, command id syntax,
// and finally the runner's blank-command check. The type checks need args as an array of strings,
// a non-negative timeoutSecs and string env values.
TEST_F(CommandHost, ExecRefusalsComeInOrder) {
  struct Case {
    bool write;
    bool workspace;
    Json args;
    std::string error;
  } cases[] = {
      {false, false, Json::array(), "当前原生运行只读，未授权执行命令"},
      {true, false, Json::array(), "未授权任务工作区，拒绝执行命令"},
      {true, true, Json::array(), "命令参数类型无效"},
      {true, true, Json{{"cmd", "ls"}}, "命令参数类型无效"},
      {true, true, Json{{"cmd", "ls"}, {"args", {1}}}, "命令参数类型无效"},
      {true, true, Json{{"cmd", "ls"}, {"args", Json::array()}, {"timeoutSecs", -1}}, "命令参数类型无效"},
      {true, true, Json{{"cmd", "ls"}, {"args", Json::array()}, {"env", {{"A", 1}}}}, "命令参数类型无效"},
      {true, true, Json{{"cmd", "ls"}, {"args", Json::array()}, {"commandId", "a b"}}, "Invalid command ID"},
      {true, true, Json{{"cmd", " "}, {"args", Json::array()}}, "命令不能为空"},
  };
  for (const Case& c : cases) {
    host.state().write_permission = c.write;
    EXPECT_EQ(error_of("exec_command", c.args, c.workspace ? &ws : nullptr), c.error) << c.args.dump();
  }
}

// 4096 arguments is still accepted and actually runs, while 4097 is refused. 257 env entries are
// refused with the same message.
TEST_F(CommandHost, ArgumentCountLimits) {
  Json args = Json::array();
  for (int i = 0; i < 4096; ++i) args.push_back("x");
  auto at_limit = handle_host_command(host.state(), &ws, "exec_command",
                                      Json{{"cmd", "true"}, {"args", args}});
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_TRUE((*at_limit)["success"].get<bool>());
  args.push_back("x");
  EXPECT_EQ(error_of("exec_command", Json{{"cmd", "true"}, {"args", args}}, &ws),
            "命令参数数量超过安全上限");
  Json env = Json::object();
  for (int i = 0; i < 257; ++i) env["V" + std::to_string(i)] = "1";
  EXPECT_EQ(error_of("exec_command", Json{{"cmd", "true"}, {"args", Json::array()}, {"env", env}}, &ws),
            "命令参数数量超过安全上限");
}

// A cancel for an id not yet registered returns null and makes the next exec with that id end as
// cancelled before start. A missing commandId is refused with an error.
TEST_F(CommandHost, CancelBeforeStart) {
  EXPECT_EQ(call("cancel_command", Json{{"commandId", "c1"}}), R"({"value":null})");
  EXPECT_EQ(call("exec_command", Json{{"cmd", "echo hi"}, {"args", Json::array()}, {"commandId", "c1"}}),
            R"({"value":{"success":false,"cancelled":true,"stdout":"","stderr":"命令已取消，尚未启动。","exit_code":null}})");
  // The id left the registry with the command: it runs the next time.
  EXPECT_EQ(call("exec_command", Json{{"cmd", "echo hi"}, {"args", Json::array()}, {"commandId", "c1"}}),
            R"({"value":{"success":true,"cancelled":false,"stdout":"hi\n","stderr":"","exit_code":0}})");
  EXPECT_EQ(call("cancel_command", Json::object()), R"({"error":"commandId 必须是字符串"})");
}

// Waits (bounded) until a command of the host is registered.
bool wait_registered(CommandHostState& s, const std::string& id) {
  // Polls every 10 ms, up to 1000 times (about 10 s), under the registry mutex. Only an entry
  // marked in_use counts, not merely a present key.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(s.commands->mu);
      auto it = s.commands->entries.find(id);
      if (it != s.commands->entries.end() && it->second.in_use) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A second exec under a running id is refused by the registry, and cancelling by id ends the sleep
// with the stop note. The second half stops the whole host instead.
TEST_F(CommandHost, RunningCommandIsCancelledByIdAndByStop) {
  std::string by_id, by_stop;
  std::thread a([&] {
    by_id = call("exec_command", Json{{"cmd", "sleep 30"}, {"args", Json::array()}, {"commandId", "run-a"}});
  });
  ASSERT_TRUE(wait_registered(host.state(), "run-a"));
  EXPECT_EQ(call("exec_command", Json{{"cmd", "true"}, {"args", Json::array()}, {"commandId", "run-a"}}),
            R"({"error":"Command ID already running"})");
  EXPECT_EQ(call("cancel_command", Json{{"commandId", "run-a"}}), R"({"value":null})");
  a.join();
  auto reply = Json::parse(by_id);
  EXPECT_TRUE(reply["value"]["cancelled"].get<bool>());
  EXPECT_EQ(reply["value"]["stderr"], "命令已按停止请求终止。\n");

  std::thread b([&] {
    by_stop = call("exec_command", Json{{"cmd", "sleep 30"}, {"args", Json::array()}, {"commandId", "run-b"}});
  });
  ASSERT_TRUE(wait_registered(host.state(), "run-b"));
  ASSERT_TRUE(stop_native_commands(host.state()).ok());
  b.join();
  EXPECT_TRUE(Json::parse(by_stop)["value"]["cancelled"].get<bool>());

  // Stopped: nothing new starts.
  EXPECT_EQ(call("exec_command", Json{{"cmd", "true"}, {"args", Json::array()}}),
            R"({"error":"运行已停止，拒绝启动命令"})");
  EXPECT_EQ(call("web_fetch", Json{{"url", "https://example.com/"}, {"requestId", "r"}}),
            R"({"error":"运行已停止，拒绝网页请求"})");
  EXPECT_EQ(call("lsp_definition", Json{{"request", Json::object()}}),
            R"({"error":"运行已停止，拒绝语言服务器请求"})");
  EXPECT_TRUE(stop_native_commands(host.state()).ok());
  EXPECT_TRUE(host.state().refactor_stop.load());
}

// Draws one id from next_native_command_id, skips its 7-character "native-" prefix and expects the
// exec without commandId to take the following number. This relies on no other id being drawn in
// between.
TEST_F(CommandHost, CommandsWithoutIdAreRegisteredUnderGeneratedIds) {
  std::string next = next_native_command_id();
  unsigned long long n = std::stoull(next.substr(7)) + 1;
  std::string expected = "native-" + std::to_string(n);
  std::string reply;
  std::thread t([&] { reply = call("exec_command", Json{{"cmd", "sleep 30"}, {"args", Json::array()}}); });
  ASSERT_TRUE(wait_registered(host.state(), expected));
  EXPECT_EQ(call("cancel_command", Json{{"commandId", expected}}), R"({"value":null})");
  t.join();
  EXPECT_TRUE(Json::parse(reply)["value"]["cancelled"].get<bool>());
}

// Each row sets write, sandbox and workspace and checks the reply, fixing the order of checks for
// each entry. lsp_disconnect_all succeeds read-only. For LSP, write permission precedes the
// sandbox, workspace, request and name checks. Refactoring checks workspace, then operationId,
// then write, then request. MCP checks permission before argument shape. A read-only
// mcp_list_tools passes every check and reaches the not-wired answer.
TEST_F(CommandHost, EntriesOfOtherSubsystems) {
  struct Case {
    bool write;
    bool sandbox;
    bool workspace;
    std::string name;
    Json args;
    std::string reply;
  } cases[] = {
      {false, false, true, "lsp_disconnect_all", Json::object(), R"({"value":null})"},
      {false, false, true, "lsp_definition", Json{{"request", Json::object()}}, R"({"error":"当前原生运行只读，未授权启动语言服务器"})"},
      {false, false, true, "lsp_bogus", Json{{"request", Json::object()}}, R"({"error":"当前原生运行只读，未授权启动语言服务器"})"},
      {true, true, true, "lsp_references", Json{{"request", Json::object()}}, R"({"error":"语言服务器尚未支持原生命令沙箱，拒绝无沙箱启动"})"},
      {true, false, false, "lsp_references", Json{{"request", Json::object()}}, R"({"error":"未授权任务工作区，拒绝语言服务器请求"})"},
      {true, false, true, "lsp_references", Json::object(), R"({"error":"缺少语言服务器请求"})"},
      {true, false, true, "lsp_bogus", Json{{"request", Json::object()}}, R"({"error":"未知语言服务器命令"})"},
      {true, false, true, "lsp_references", Json{{"request", Json::object()}}, R"({"error":"原生运行时尚未接入该命令"})"},
      {false, false, true, "refactor_operation", Json{{"workspacePath", "w"}}, R"({"error":"命令参数 operationId 必须是字符串"})"},
      {true, false, false, "refactor_operation", Json::object(), R"({"error":"未授权任务工作区，拒绝重构"})"},
      {false, false, true, "refactor_operation", Json{{"workspacePath", "w"}, {"operationId", "o"}}, R"({"error":"当前原生运行只读，未授权重构"})"},
      {true, false, true, "refactor_operation", Json{{"workspacePath", "w"}, {"operationId", "o"}}, R"({"error":"缺少重构请求"})"},
      {false, false, true, "mcp_call_tool", Json{{"serverId", "s"}}, R"({"error":"当前原生运行只读，未授权启动或调用外部 MCP 服务"})"},
      {true, false, true, "mcp_call_tool", Json{{"serverId", "s"}}, R"({"error":"MCP 工具参数必须是对象"})"},
      {true, false, true, "mcp_get_prompt", Json{{"arguments", {{"a", 1}}}}, R"({"error":"MCP 提示词参数必须是字符串键值对象"})"},
      {true, false, false, "mcp_connect", Json::object(), R"({"error":"未授权任务工作区，拒绝启动 MCP"})"},
      {true, false, true, "mcp_frobnicate", Json::object(), R"({"error":"未支持的 MCP 原生命令"})"},
      {false, false, true, "mcp_list_tools", Json::object(), R"({"error":"原生运行时尚未接入该命令"})"},
      {true, false, true, "mcp_list_tools", Json::array(), R"({"error":"MCP 参数必须是对象"})"},
  };
  for (const Case& c : cases) {
    host.state().write_permission = c.write;
    host.state().sandbox_enforcement = c.sandbox;
    auto r = handle_host_command(host.state(), c.workspace ? &ws : nullptr, c.name, c.args);
    std::string got = r.ok() ? OrderedJson{{"value", *r}}.dump() : Json{{"error", r.error()}}.dump();
    EXPECT_EQ(got, c.reply) << c.name << " " << c.args.dump();
  }
  // Called directly with raw text: an unterminated brace fails to parse, and 4194305 spaces is one
  // byte over the cap, so it is refused before parsing.
  EXPECT_EQ(handle_mcp_command(true, &ws, "mcp_list_tools", "{").error(), "MCP 参数不是有效 JSON");
  EXPECT_EQ(handle_mcp_command(true, &ws, "mcp_list_tools", std::string(4194305, ' ')).error(),
            "MCP 参数超过 4 MiB 上限");
}

// With enforcement on, a sandbox that cannot be set up gives an error with the sandbox-unavailable
// prefix instead of an unsandboxed run. The touch never creates its file.
TEST_F(CommandHost, SandboxedRunsNeverFallBackToPlainOnes) {
  host.state().sandbox_enforcement = true;
  auto r = handle_host_command(host.state(), &ws, "exec_command",
                               Json{{"cmd", "touch ran"}, {"args", Json::array()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("命令沙箱不可用，已拒绝执行：", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(CommandHost, WebFetchThroughTheHost) {
  testing::HttpsTestServer server([](const std::string&) {
    return testing::http_response(200, "Content-Type: text/plain\r\n", "ok");
  });
  // The default address policy refuses the local test server, and a plain http address is refused
  // as well. A missing url is reported before a missing requestId.
  EXPECT_EQ(call("web_fetch", Json{{"url", server.url("/")}, {"requestId", "r1"}}),
            R"({"error":"网页不能访问本机、私有或特殊用途网络地址"})");
  EXPECT_EQ(call("web_fetch", Json{{"url", "http://example.com/"}, {"requestId", "r1"}}),
            R"({"error":"网页只允许不含账号密码的 HTTPS 地址"})");
  EXPECT_EQ(call("web_fetch", Json{{"requestId", "r1"}}), R"({"error":"url 必须是字符串"})");
  EXPECT_EQ(call("web_fetch", Json{{"url", "x"}}), R"({"error":"requestId 必须是字符串"})");

  host.state().web_fetch.ca_file = server.ca_file();
  // The policy sees each resolved address. ntohl converts the network-order address before
  // comparing it with INADDR_LOOPBACK, 127.0.0.1.
  host.state().web_fetch.address_allowed = [](const sockaddr* a) {
    return a->sa_family == AF_INET &&
           ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == INADDR_LOOPBACK;
  };
  // With the test CA and a loopback-only policy the fetch succeeds. The body "ok" comes back as
  // its byte values 111 and 107.
  EXPECT_EQ(call("web_fetch", Json{{"url", server.url("/")}, {"requestId", "r1"}}),
            R"({"value":{"url":")" + server.url("/") + R"(","content_type":"text/plain","bytes":[111,107]}})");
  // A read-only run without workspace may fetch.
  host.state().write_permission = false;
  auto r = handle_host_command(host.state(), nullptr, "web_fetch",
                               Json{{"url", server.url("/")}, {"requestId", "r2"}});
  EXPECT_TRUE(r.ok());
}

// The server accepts and then never answers. Once it reports the hang, the stop cancels the
// registered requestId and wakes the fetch, which returns the cancellation error.
TEST_F(CommandHost, StopWakesAWaitingFetch) {
  testing::HttpsTestServer server([](const std::string&) { return testing::HttpsTestServer::kHang; });
  host.state().web_fetch.ca_file = server.ca_file();
  host.state().web_fetch.address_allowed = [](const sockaddr*) { return true; };
  std::string reply;
  std::thread t([&] { reply = call("web_fetch", Json{{"url", server.url("/")}, {"requestId", "slow"}}); });
  ASSERT_TRUE(server.wait_for_hang());
  ASSERT_TRUE(stop_native_commands(host.state()).ok());
  t.join();
  EXPECT_EQ(reply, R"({"error":"Request cancelled"})");
}

}  // namespace
}  // namespace qv
