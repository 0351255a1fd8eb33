/*
 * Drives both process commands through a CommandRegistry with a desktop context. Cancelling an id
 * before any run makes a later exec under that id return without starting, a plain exec returns
 * every result field, a malformed id is refused, and a context without CommandState fails.
 */
#include "tools/process/commands.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "tools/process/testing_workspace.h"

namespace qv {
namespace {

TEST(ProcessCommands, DesktopExecAndCancelUseTheApplicationState) {
  testing::ScratchDir dir;
  CommandRegistry registry;
  register_process_commands(registry);
  StateRegistry states;
  states.add<TaskWorkspace>(std::make_shared<testing::SingleRootWorkspace>(dir.path()));
  states.emplace<CommandState>();
  states.emplace<ResourceState>();
  CommandContext ctx;
  ctx.caller = CallerKind::kDesktop;
  ctx.states = &states;

  // The cancel comes first, so the id is already flagged when the exec below registers it, and
  // that exec answers as cancelled before start.
  auto cancelled = registry.call("cancel_command", Json{{"commandId", "d1"}}, ctx);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  auto skipped = registry.call("exec_command",
                               Json{{"cmd", "echo x"}, {"args", Json::array()}, {"commandId", "d1"}}, ctx);
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ((*skipped)["stderr"], "命令已取消，尚未启动。");

  auto ran = registry.call("exec_command",
                           Json{{"cmd", "echo"}, {"args", {"a b"}}, {"trackWorkspaceChanges", false}}, ctx);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->dump(), R"({"cancelled":false,"exit_code":0,"stderr":"","stdout":"a b\n","success":true})");

  EXPECT_EQ(registry.call("cancel_command", Json{{"commandId", "no good"}}, ctx).error(),
            "Invalid command ID");
  // An empty registry rather than a null pointer exercises the missing-state branch.
  StateRegistry empty;
  ctx.states = &empty;
  EXPECT_EQ(registry.call("exec_command", Json{{"cmd", "true"}, {"args", Json::array()}}, ctx).error(),
            "Command state unavailable");
}

}  // namespace
}  // namespace qv
