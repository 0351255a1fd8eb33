/*
 * Drives the registry end to end with several callers. One handler reads a Counter through the
 * context's StateRegistry and another always throws. A call names an unknown command with a custom
 * message, a bare context carries no states, and a second registration under an existing name must
 * be refused.
 */
#include "common/command_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

struct Counter {
  int value = 0;
};

TEST(CommandRegistry, RoutesByNameWithStateAndReportsFailures) {
  CommandRegistry reg;
  // The handler checks for the state before the argument, so the bare context below fails on the
  // missing counter even though its "by" is valid.
  reg.add("add_to_counter", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    auto* counter = ctx.state<Counter>();
    if (!counter) return fail("计数器不可用");
    auto by = json_int(args, "by");
    if (!by) return fail("参数 by 无效");
    counter->value += static_cast<int>(*by);
    return Json{{"value", counter->value}};
  });
  reg.add("explode", [](const Json&, const CommandContext&) -> Result<Json> {
    throw std::runtime_error("boom");
  });

  StateRegistry states;
  states.emplace<Counter>();
  // An empty window label and no channel opener, as a script caller has.
  CommandContext ctx{CallerKind::kScript, &states, "", {}};

  auto ok = reg.call("add_to_counter", Json{{"by", 2}}, ctx);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Json{{"value", 2}}));
  // An empty object has no "by", so json_int answers nullopt and the counter stays at 2.
  EXPECT_EQ(reg.call("add_to_counter", Json::object(), ctx).error(), "参数 by 无效");
  EXPECT_EQ(reg.call("explode", Json::object(), ctx).error(), "boom");
  EXPECT_EQ(reg.call("missing", Json::object(), ctx, "原生运行时尚未接入该命令").error(),
            "原生运行时尚未接入该命令");

  CommandContext bare{};
  EXPECT_EQ(reg.call("add_to_counter", Json{{"by", 1}}, bare).error(), "计数器不可用");
}

TEST(CommandRegistry, RefusesDuplicateNames) {
  CommandRegistry reg;
  auto h = [](const Json&, const CommandContext&) -> Result<Json> { return Json(nullptr); };
  reg.add("a", h);
  // The throwing second add leaves the first registration as the only name.
  EXPECT_THROW(reg.add("a", h), std::logic_error);
  EXPECT_EQ(reg.names(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace qv
