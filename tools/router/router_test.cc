#include "tools/router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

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
    ctx.deadline = std::chrono::steady_clock::now() + 1h;
    ctx.stop_flag = std::make_shared<std::atomic<bool>>(false);
    ctx.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    ctx.inflight = std::make_shared<InflightCounter>();
    ctx.commands = &registry;
    ctx.run_states = std::make_shared<StateRegistry>();
  }
};

std::string outcome(const Result<Json>& r) { return r ? to_compact(*r) : "ERR:" + r.error(); }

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
      {"read_file", "{}", "ERR:命令参数 path 必须是字符串"},
  };
  for (const auto& c : cases) {
    f.ctx.inflight->increment();
    EXPECT_EQ(outcome(route_native_command(c.name, c.args, f.ctx, false)), c.expected) << c.name;
    EXPECT_EQ(f.ctx.inflight->value(), 0u) << c.name;
  }
}

TEST(Router, ArgumentSizeLimitIsInclusive) {
  Fixture f;
  std::string at_limit = "{\"key\":\"" + std::string(kMaxCommandArgsBytes - 10, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxCommandArgsBytes);
  EXPECT_TRUE(dispatch_native_command("persistent_kv_get", at_limit, f.ctx).ok());
  EXPECT_EQ(outcome(dispatch_native_command("persistent_kv_get", at_limit + " ", f.ctx)),
            "ERR:命令参数超过安全上限");
}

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
  std::string big = R"({"request":{"operation":"finish_isolation","id":"i1","commit":false},"pad":")" +
                    std::string(kMaxCommandArgsBytes, ' ') + "\"}";
  EXPECT_FALSE(is_cleanup_command("refactor_operation", big, true));
}

TEST(Router, GateRefusesStoppedCancelledAndExpiredRuns) {
  Fixture f;
  EXPECT_TRUE(run_gate_admits(f.ctx, false));
  f.ctx.cancel_flag->store(true);
  EXPECT_FALSE(run_gate_admits(f.ctx, false));
  EXPECT_TRUE(run_gate_admits(f.ctx, true));
  f.ctx.inflight->increment();
  EXPECT_EQ(outcome(route_native_command("read_file", "{}", f.ctx, false)),
            "ERR:运行已停止，拒绝新命令");
  EXPECT_EQ(f.ctx.inflight->value(), 0u);
  f.ctx.deadline = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_gate_admits(f.ctx, true));
  f.ctx.deadline = std::chrono::steady_clock::now() + 1h;
  f.ctx.stop_flag->store(true);
  EXPECT_FALSE(run_gate_admits(f.ctx, true));
}

TEST(Router, StopNativeCommandsCancelsEverythingRegistered) {
  ScriptCommandHost host(true, false);
  int stopped = 0;
  RunningCommand a, b;
  a.stop = [&] { ++stopped; };
  b.stop = [] { throw std::runtime_error("hook failed"); };
  auto a_flag = a.cancelled, b_flag = b.cancelled;
  host.add_command("a", a);
  host.add_command("b", b);
  auto refactor = std::make_shared<std::atomic<bool>>(false);
  host.add_refactor("r", refactor);
  EXPECT_TRUE(stop_native_commands(host).ok());
  EXPECT_TRUE(host.stop_flag->load());
  EXPECT_TRUE(a_flag->load());
  EXPECT_TRUE(b_flag->load());
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(refactor->load());
  // An operation that starts after the stop is cancelled at once.
  auto late = std::make_shared<std::atomic<bool>>(false);
  host.add_refactor("late", late);
  EXPECT_TRUE(late->load());
}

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
