/*
 * Tests the native command router against a small fixture registry. They cover name lookup and
 * JSON checks in route_native_command, and each command's argument and permission checks in
 * dispatch_native_command. They also cover the inclusive argument-size limit, is_cleanup_command
 * verdicts, and the run gate's handling of the stop flag, cancel flag and deadline.
 * InflightCounter waiting is tested too. Router tests build a NativeCommandContext whose flags,
 * counter, deadline, registry and run states are shared pointers or plain fields, so each test
 * sets the state it needs and then calls the router.
 */
#include "tools/router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/test_support.h"
#include "workspace/workspace_state.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Four handlers with distinct results. persistent_kv_get echoes its arguments and whether the
// caller is a script, exec_command echoes its arguments, and set_api_key answers a fixed string.
// read_file always fails with a path message, so a case that ends in any other read_file error was
// stopped by the router before the handler ran.
struct Fixture {
  CommandRegistry registry;
  NativeCommandContext ctx;
  Fixture() {
    registry.add("persistent_kv_get", [](const Json& args, const CommandContext& c) -> Result<Json> {
      return Json{{"args", args}, {"script", c.caller == CallerKind::kScript}};
    });
    registry.add("exec_command", [](const Json& args, const CommandContext&) -> Result<Json> {
      return args;
    });
    registry.add("set_api_key", [](const Json&, const CommandContext&) -> Result<Json> {
      return Json("stored");
    });
    registry.add("read_file", [](const Json&, const CommandContext&) -> Result<Json> {
      return fail("命令参数 path 必须是字符串");
    });
    // Flags false and the deadline an hour away, so the gate admits by default; tests change one
    // of these to make it refuse.
    ctx.deadline = std::chrono::steady_clock::now() + 1h;
    ctx.stop_flag = std::make_shared<std::atomic<bool>>(false);
    ctx.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    ctx.inflight = std::make_shared<InflightCounter>();
    ctx.commands = &registry;
    // An empty state registry means no task workspace, which makes file commands fail before their
    // handler runs.
    ctx.run_states = std::make_shared<StateRegistry>();
  }
};

// Folds success and failure into one comparable string: compact JSON, or the error text prefixed
// with "ERR:".
std::string outcome(const Result<Json>& r) { return r ? to_compact(*r) : "ERR:" + r.error(); }

// For an ordinary name, JSON parsing and the object check come before the registry lookup. So
// "no_such" with "{" gives the invalid-JSON error, with "[1]" the must-be-object error, and only
// with "{}" the not-connected refusal. exec_command is still parsed but skips the object check.
TEST(Router, DispatchesOnlyScriptCommandsWithCheckedArguments) {
  Fixture f;
  struct Case {
    std::string name, args, expected;
  } cases[] = {
      {"persistent_kv_get", R"({"key":"quelvarin.a"})",
       R"({"args":{"key":"quelvarin.a"},"script":true})"},
      {"no_such", "{}", "ERR:原生运行时尚未接入该命令"},
      {"no_such", "[1]", "ERR:命令参数必须是对象"},
      {"no_such", "{", "ERR:命令参数不是有效 JSON"},
      // Registered for the desktop but never offered to scripts.
      {"set_api_key", R"({"providerId":"x","apiKey":"k"})", "ERR:原生运行时尚未接入该命令"},
      // A script command the registry does not hold yet.
      {"write_file", "{}", "ERR:原生运行时尚未接入该命令"},
      // Command-host commands check the shape themselves.
      {"exec_command", "[1]", "[1]"},
      {"exec_command", "nope", "ERR:命令参数不是有效 JSON"},
      // A run without a task workspace refuses file commands before their arguments.
      {"read_file", "{}", "ERR:未授权任务工作区，拒绝文件访问"},
  };
  // The counter is raised before each call as an admitting caller would. It must read zero
  // afterwards for every case, errors included, so routing releases that slot on every path.
  for (const auto& c : cases) {
    f.ctx.inflight->increment();
    EXPECT_EQ(outcome(route_native_command(c.name, c.args, f.ctx, false)), c.expected) << c.name;
    EXPECT_EQ(f.ctx.inflight->value(), 0u) << c.name;
  }
}

// Each case gets a registry holding only its own command, whose handler answers "ok". So "ok"
// means every router check passed, and any error came from the router. Where a row breaks several
// rules, the expected error is the check that runs first. For example, write_file with "{}" on a
// read-only run without workspace reports the read-only refusal, not the missing path.
TEST(Router, PerCommandChecksComeInTheRowsOrder) {
  testing::ScratchDir ws, other;
  // write feeds allow_write; workspace decides whether a WorkspaceState for the scratch directory
  // ws is registered.
  struct Run {
    bool write, workspace;
  };
  struct Case {
    Run run;
    std::string name, args, expected;
  };
  // The three run shapes used by the rows: read-only without a workspace, read-only with one, and
  // writable with one.
  const Run ro_none{false, false}, ro_ws{false, true}, rw_ws{true, true};
  // Paths under the second scratch directory are refused as unauthorized because only ws is ever
  // registered. maxResults must be a non-negative integer written without fraction or exponent, so
  // 5.0 and 1e3 are refused like -1 and 2.5. A list of 257 provider ids exceeds the limit.
  const std::vector<Case> cases = {
      {rw_ws, "read_file", "{}", "ERR:命令参数 path 必须是字符串"},
      {rw_ws, "read_file", R"({"workspacePath":3,"path":"a"})", "ERR:workspacePath 必须是字符串"},
      {ro_none, "write_file", "{}", "ERR:当前原生运行只读，未授权写入"},
      {ro_ws, "write_file", R"({"path":"a","content":"x"})", "ERR:当前原生运行只读，未授权写入"},
      {rw_ws, "write_file", R"({"path":"a"})", "ERR:命令参数 content 必须是字符串"},
      {rw_ws, "write_file", R"({"path":"a","content":"x"})", "ok"},
      {rw_ws, "search_content", R"({"path":5,"pattern":"x"})", "ERR:path 必须是字符串"},
      {rw_ws, "search_content", R"({"maxResults":"3","pattern":"x"})", "ERR:maxResults 必须是非负整数"},
      {rw_ws, "replace_text", R"({"replaceAll":1,"path":"a"})", "ERR:replaceAll 必须是布尔值"},
      {rw_ws, "write_binary_file", R"({"createOnly":"yes"})", "ERR:createOnly 必须是布尔值"},
      {ro_none, "search_files", "{}", "ERR:未授权任务工作区，拒绝文件搜索"},
      {rw_ws, "search_files", R"({"query":"a"})", "ERR:命令参数 workspacePath 必须是字符串"},
      {rw_ws, "search_files", R"({"workspacePath":")" + other.path().string() + R"(","query":"a"})",
       "ERR:任务工作区尚未由用户授权"},
      {rw_ws, "search_files", R"({"workspacePath":"","maxResults":null,"query":"a"})", "ok"},
      {rw_ws, "search_files", R"({"workspacePath":"","maxResults":-1,"query":"a"})", "ERR:maxResults 必须是非负整数"},
      {rw_ws, "search_files", R"({"workspacePath":"","maxResults":2.5,"query":"a"})", "ERR:maxResults 必须是非负整数"},
      {rw_ws, "search_files", R"({"workspacePath":"","maxResults":5.0,"query":"a"})", "ERR:maxResults 必须是非负整数"},
      {rw_ws, "search_files", R"({"workspacePath":"","maxResults":1e3,"query":"a"})", "ERR:maxResults 必须是非负整数"},
      {rw_ws, "git_diff", R"({"repoPath":"."})", "ok"},
      {rw_ws, "git_diff", R"({"repoPath":".","staged":"no"})", "ERR:staged 必须是布尔值"},
      {ro_none, "git_status", R"({"repoPath":"."})", "ERR:未授权任务工作区，拒绝 Git 访问"},
      {ro_ws, "git_commit", "{}", "ERR:当前原生运行只读，未授权提交 Git 暂存区"},
      {ro_ws, "list_checkpoints", "{}", "ok"},
      {ro_ws, "create_checkpoint", "{}", "ERR:当前原生运行只读，未授权修改检查点或恢复文件"},
      {ro_ws, "capture_task_snapshot", R"({"workspacePath":"","paths":[],"x":1})",
       "ERR:缓存指纹请求必须含workspacePath和paths，不接受未知字段"},
      {ro_ws, "capture_task_snapshot", R"({"workspacePath":"","paths":[]})", "ok"},
      {ro_ws, "workspace_lock_acquire", R"({"path":"."})", "ERR:readOnly 必须是布尔值"},
      {ro_ws, "workspace_lock_acquire", R"({"readOnly":true,"parentLeaseId":1,"path":"."})",
       "ERR:parentLeaseId 必须是字符串"},
      {ro_none, "workspace_lock_acquire", R"({"readOnly":true})", "ERR:未授权任务工作区"},
      {ro_none, "workspace_lock_release", "{}", "ERR:命令参数 leaseId 必须是字符串"},
      {ro_ws, "discover_project_checks", R"({"changedFiles":[1]})", "ERR:changedFiles 必须是字符串数组"},
      {ro_ws, "discover_project_checks", R"({"changedFiles":null})", "ok"},
      {ro_ws, "code_intelligence", "{}", "ERR:缺少索引请求"},
      {ro_ws, "code_intelligence", R"({"workspacePath":")" + other.path().string() + R"(","request":1})",
       "ERR:任务工作区尚未由用户授权"},
      {ro_none, "persistent_kv_set", R"({"key":"k","value":"v"})", "ok"},
      {ro_none, "persistent_kv_compare_exchange", R"({"key":"k","value":null})",
       "ERR:命令参数 expected 必须是字符串或 null"},
      {ro_none, "persistent_kv_compare_exchange", R"({"key":"k","expected":null,"value":"v"})", "ok"},
      {ro_none, "persist_tool_output", R"({"id":"i","content":"c"})", "ok"},
      {ro_none, "read_tool_output", R"({"id":"i","offset":-1})", "ERR:offset 必须是非负整数"},
      {ro_none, "set_mcp_oauth_credential", "{}", "ERR:当前原生运行只读，未授权更新 MCP OAuth 凭据"},
      {ro_none, "list_configured_providers", R"({"providerIds":"x"})", "ERR:providerIds 必须是数组"},
      {ro_none, "list_configured_providers", R"({"providerIds":["a",1]})", "ERR:供应商标识必须是字符串"},
      {ro_none, "list_configured_providers",
       R"({"providerIds":[)" + [] { std::string s; for (int i = 0; i < 257; ++i) s += (i ? ",\"a\"" : "\"a\""); return s; }() + "]}",
       "ERR:供应商列表超过安全上限"},
      {ro_none, "get_runtime_environment", "{}", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // A fresh fixture per case, so a flag or state set for one row cannot leak into the next.
    Fixture f;
    CommandRegistry only;
    only.add(c.name, [](const Json&, const CommandContext&) -> Result<Json> { return Json("ok"); });
    f.ctx.commands = &only;
    f.ctx.allow_write = c.run.write;
    auto states = std::make_shared<StateRegistry>();
    // Only ws is registered; the other directory stays unknown and produces the
    // unauthorized-workspace error.
    if (c.run.workspace) states->add(std::make_shared<WorkspaceState>(new_workspace_state(ws.path().string())));
    f.ctx.run_states = states;
    // dispatch_native_command is called directly, without incrementing the inflight counter first.
    auto r = dispatch_native_command(c.name, c.args, f.ctx);
    // The stub handler answers a JSON string, so success is read with get<std::string>.
    EXPECT_EQ(r ? r->get<std::string>() : "ERR:" + r.error(), c.expected);
  }
}

TEST(Router, ArgumentSizeLimitIsInclusive) {
  Fixture f;
  // The fixed text around the padding, `{"key":"` and `"}`, is 10 bytes, so the total is exactly
  // kMaxCommandArgsBytes.
  std::string at_limit = "{\"key\":\"" + std::string(kMaxCommandArgsBytes - 10, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxCommandArgsBytes);
  EXPECT_TRUE(dispatch_native_command("persistent_kv_get", at_limit, f.ctx).ok());
  // One trailing space is still valid JSON, yet it is refused: the size check is on the raw bytes,
  // and one byte over the limit is enough.
  EXPECT_EQ(outcome(dispatch_native_command("persistent_kv_get", at_limit + " ", f.ctx)),
            "ERR:命令参数超过安全上限");
}

// From the rows: persistent_kv_set and workspace_lock_release count as cleanup only when the admit
// flag is true. Other names, including a differently capitalised one, never count.
// refactor_operation counts only for finish_isolation with an id and commit false, and not at all
// when its text does not parse.
TEST(Router, CleanupVerdict) {
  struct Case {
    std::string name, args;
    bool admit, expected;
  } cases[] = {
      {"persistent_kv_set", "{}", true, true},
      {"persistent_kv_set", "{}", false, false},
      {"workspace_lock_release", "{}", true, true},
      {"persistent_kv_remove", "{}", true, false},
      {"read_file", "{}", true, false},
      {"Persistent_kv_get", "{}", true, false},
      {"refactor_operation",
       R"({"request":{"operation":"finish_isolation","id":"i1","commit":false}})", true, true},
      {"refactor_operation",
       R"({"request":{"operation":"finish_isolation","id":"i1","commit":true}})", true, false},
      {"refactor_operation", R"({"request":{"operation":"batch_replace","commit":false}})", true,
       false},
      {"refactor_operation", R"({"request":{"operation":"finish_isolation","commit":false}})",
       true, false},
      {"refactor_operation", "not json", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_cleanup_command(c.name, c.args, c.admit), c.expected) << c.name << " " << c.args;
  // Arguments that would otherwise qualify are padded past kMaxCommandArgsBytes; oversized text is
  // never treated as cleanup.
  std::string big = R"({"request":{"operation":"finish_isolation","id":"i1","commit":false},"pad":")" +
                    std::string(kMaxCommandArgsBytes, ' ') + "\"}";
  EXPECT_FALSE(is_cleanup_command("refactor_operation", big, true));
}

TEST(Router, GateRefusesStoppedCancelledAndExpiredRuns) {
  Fixture f;
  // The second argument says whether the command is cleanup.
  EXPECT_TRUE(run_gate_admits(f.ctx, false));
  f.ctx.cancel_flag->store(true);
  EXPECT_FALSE(run_gate_admits(f.ctx, false));
  // A cancelled run still admits cleanup commands but refuses everything else.
  EXPECT_TRUE(run_gate_admits(f.ctx, true));
  f.ctx.inflight->increment();
  // The refused call still releases the inflight slot raised just before it.
  EXPECT_EQ(outcome(route_native_command("read_file", "{}", f.ctx, false)),
            "ERR:运行已停止，拒绝新命令");
  EXPECT_EQ(f.ctx.inflight->value(), 0u);
  // A deadline already reached refuses even cleanup.
  f.ctx.deadline = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_gate_admits(f.ctx, true));
  // The deadline is moved forward again so that only the stop flag is under test; stop refuses
  // cleanup too.
  f.ctx.deadline = std::chrono::steady_clock::now() + 1h;
  f.ctx.stop_flag->store(true);
  EXPECT_FALSE(run_gate_admits(f.ctx, true));
}

// wait_zero_for answers true at once when the count is zero and false when the time runs out
// first. It also wakes as soon as another thread brings the count to zero, so the one-hour wait
// returns after the second decrement.
TEST(Router, InflightWaitWakesOnLastDecrement) {
  InflightCounter counter;
  EXPECT_TRUE(counter.wait_zero_for(0s));
  counter.increment();
  counter.increment();
  EXPECT_FALSE(counter.wait_zero_for(1ms));
  std::thread t([&] {
    counter.decrement();
    counter.decrement();
  });
  EXPECT_TRUE(counter.wait_zero_for(1h));
  t.join();
}

}  // namespace
}  // namespace qv
