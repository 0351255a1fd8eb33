/*
 * Drives both commands through a CommandRegistry with two state sets. The desktop set holds a
 * WorkspaceLockState, and the run set holds a RunLeaseState on the registry folder plus a stub
 * resolver that grants only the workspace and its sub folder. SetUp points XDG_DATA_HOME into
 * scratch, so the desktop's registry folder is the same dir the run state uses, and leases() reads
 * both kinds of lease from it. The tests cover which argument error wins, that only the run or the
 * desktop that took a lease may release it, how desktop paths are stored, and refusals.
 */
#include "workspace/lease_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/test_support.h"
#include "workspace/lease_registry.h"
#include "workspace/lease_run_state.h"
#include "workspace/workspace_lock_state.h"

namespace qv {
namespace {

// What acquire returns for an overlapping lease; below, a lease on ws/sub that names no parent
// hits the writing lease on ws.
constexpr const char* kConflict =
    "工作区已有冲突任务：相同或父子目录不能同时写入；请等待任务结束或使用隔离工作区";

class LeaseCommands : public ::testing::Test {
 protected:
  testing::ScratchDir scratch;
  std::filesystem::path data = scratch / "data";
  // Must equal the folder the desktop derives from XDG_DATA_HOME, which here assumes the data
  // folder is named com.quelvarin.dev.
  std::filesystem::path dir = lease_lock_dir(data / "com.quelvarin.dev");
  std::string ws = (scratch / "ws").string();
  CommandRegistry registry;
  StateRegistry desktop_states;
  StateRegistry run_states;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    std::filesystem::create_directories(ws + "/sub");
    register_lease_commands(registry);
    desktop_states.emplace<WorkspaceLockState>();
    run_states.emplace<RunLeaseState>(dir);
    const std::string root = ws;
    run_states.add(std::make_shared<RunTaskWorkspace>(RunTaskWorkspace{
        [root](const std::optional<std::string>& path) -> Result<std::string> {
          // Absent, empty or the root text give the root, root/sub gives itself, and anything else
          // gets the refusal text.
          if (!path || path->empty() || *path == root) return root;
          if (*path == root + "/sub") return root + "/sub";
          return fail("任务工作区尚未由用户授权");
        }}));
  }

  CommandContext desktop(std::string window = "main") {
    CommandContext ctx;
    ctx.caller = CallerKind::kDesktop;
    ctx.states = &desktop_states;
    ctx.window = std::move(window);
    return ctx;
  }
  // kScript stands for any non-desktop caller, so calls with this context take the run path.
  CommandContext run(const StateRegistry* states) {
    CommandContext ctx;
    ctx.caller = CallerKind::kScript;
    ctx.states = states;
    return ctx;
  }
  Result<Json> call(const char* name, const Json& args, const CommandContext& ctx) {
    return registry.call(name, args, ctx);
  }
  // Reads the registry directly, not through the commands.
  std::vector<LeaseRecord> leases() { return read_lease_registry(dir).value(); }
};

// Several cases carry more than one fault, to show which check wins: workspace, then readOnly,
// then parentLeaseId, then path.
TEST_F(LeaseCommands, RunArgumentsAreCheckedInOrder) {
  StateRegistry no_workspace;
  no_workspace.emplace<RunLeaseState>(dir);
  struct Case {
    const StateRegistry* states;
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {&no_workspace, "workspace_lock_acquire", {{"path", ws}, {"readOnly", true}}, "未授权任务工作区"},
      {&no_workspace, "workspace_lock_acquire", Json::object(), "未授权任务工作区"},
      {&run_states, "workspace_lock_acquire", {{"path", ws}, {"readOnly", "true"}}, "readOnly 必须是布尔值"},
      {&run_states, "workspace_lock_acquire", {{"path", ws}}, "readOnly 必须是布尔值"},
      {&run_states, "workspace_lock_acquire", {{"readOnly", true}, {"parentLeaseId", 5}, {"path", 1}},
       "parentLeaseId 必须是字符串"},
      {&run_states, "workspace_lock_acquire", {{"readOnly", true}, {"parentLeaseId", nullptr}},
       "命令参数 path 必须是字符串"},
      {&run_states, "workspace_lock_acquire", {{"readOnly", true}, {"path", "/etc"}}, "任务工作区尚未由用户授权"},
      {&run_states, "workspace_lock_release", {{"leaseId", 3}}, "命令参数 leaseId 必须是字符串"},
      {&run_states, "workspace_lock_release", {{"leaseId", "1-2-3-4"}}, "不能释放其他运行的工作区租约"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args, run(c.states));
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // No failed call left a lease behind.
  EXPECT_TRUE(leases().empty());
}

TEST_F(LeaseCommands, RunLeasesAreTheRunsAndReturnedWithIt) {
  // The empty path resolves to the workspace root, and a null parentLeaseId means no parent.
  auto parent = call("workspace_lock_acquire", {{"path", ""}, {"readOnly", false}, {"parentLeaseId", nullptr}},
                     run(&run_states));
  ASSERT_TRUE(parent.ok()) << parent.error();
  // The child names the writing parent, so its read-only lease on the same folder is admitted.
  auto child = call("workspace_lock_acquire",
                    {{"path", ws}, {"readOnly", true}, {"parentLeaseId", parent->get<std::string>()}},
                    run(&run_states));
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(call("workspace_lock_acquire", {{"path", ws + "/sub"}, {"readOnly", true}}, run(&run_states)).error(),
            kConflict);
  // Two leases remain, and the first one's path is the root that the empty path resolved to.
  ASSERT_EQ(leases().size(), 2u);
  EXPECT_EQ(leases()[0].path, ws);

  // Another run cannot release them; the run itself can.
  StateRegistry other;
  other.emplace<RunLeaseState>(dir);
  EXPECT_EQ(call("workspace_lock_release", {{"leaseId", *child}}, run(&other)).error(),
            "不能释放其他运行的工作区租约");
  auto released = call("workspace_lock_release", {{"leaseId", *child}}, run(&run_states));
  ASSERT_TRUE(released.ok());
  EXPECT_TRUE(released->is_null());
  EXPECT_EQ(leases().size(), 1u);
  // Releases what the run still holds, here the parent.
  ASSERT_TRUE(release_run_leases(*run_states.find<RunLeaseState>()).ok());
  EXPECT_TRUE(leases().empty());
}

TEST_F(LeaseCommands, DesktopLeasesAnyAbsoluteTextInItsOwnName) {
  auto id = call("workspace_lock_acquire", {{"path", "/Not/Authorized/../Anywhere"}, {"readOnly", false},
                                            {"parentLeaseId", nullptr}},
                 desktop());
  ASSERT_TRUE(id.ok()) << id.error();
  auto list = leases();
  ASSERT_EQ(list.size(), 1u);
  // Stored after text normalization only; the folder does not exist and was never authorized.
  EXPECT_EQ(list[0].path, "/Not/Anywhere");
  EXPECT_EQ(list[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(call("workspace_lock_acquire", {{"path", "work/demo"}, {"readOnly", true}}, desktop()).error(),
            "工作区准入需要绝对路径");
  // A desktop lease is not the run's to release, and the run's leases are not the desktop's.
  EXPECT_EQ(call("workspace_lock_release", {{"leaseId", *id}}, run(&run_states)).error(),
            "不能释放其他运行的工作区租约");
  // Only the desktop that took the lease can release it.
  ASSERT_TRUE(call("workspace_lock_release", {{"leaseId", *id}}, desktop()).ok());
  EXPECT_TRUE(leases().empty());
}

TEST_F(LeaseCommands, DesktopRefusals) {
  const Json acquire = {{"path", "/w"}, {"readOnly", true}};
  EXPECT_EQ(call("workspace_lock_acquire", acquire, desktop("companion")).error(), "桌面精灵只能操作自身窗口");
  EXPECT_EQ(call("workspace_lock_release", {{"leaseId", "x"}}, desktop("companion")).error(),
            "桌面精灵只能操作自身窗口");

  // A holder that failed half way leaves the lock unusable.
  auto& lock = *desktop_states.find<WorkspaceLockState>();
  // The guard is destroyed while the exception unwinds, which leaves the mutex unusable for later
  // calls.
  try {
    auto guard = lock.mutex.lock();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("workspace_lock_acquire", acquire, desktop()).error(), "工作区锁不可用");
  EXPECT_EQ(call("workspace_lock_release", {{"leaseId", "x"}}, desktop()).error(), "工作区锁不可用");

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables unset the data folder cannot be resolved; a fresh lock state makes that
  // failure, not the broken lock, the one reported.
  StateRegistry fresh;
  fresh.emplace<WorkspaceLockState>();
  CommandContext ctx = desktop();
  ctx.states = &fresh;
  EXPECT_EQ(call("workspace_lock_acquire", acquire, ctx).error(), "无法解析应用本地数据目录");
  // Both commands are registered as read-only.
  EXPECT_TRUE(registry.find("workspace_lock_acquire")->read_only);
  EXPECT_TRUE(registry.find("workspace_lock_release")->read_only);
}

}  // namespace
}  // namespace qv
