/*
 * Drives the run-level lease functions against a real registry in a scratch folder, with a
 * resolver that canonicalises through realpath and accepts only the workspace root and its sub
 * folder; tests read the registry back to see what each call left.
 */
#include "workspace/lease_run_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "platform/files.h"
#include "platform/test_support.h"
#include "workspace/lease_registry.h"

namespace qv {
namespace {

// A run's task workspace: its root and the folders authorized for it, canonical.
TaskWorkspaceResolver resolver_for(std::set<std::string> authorized, std::string root) {
  return [authorized, root](const std::optional<std::string>& path) -> Result<std::string> {
    // An absent path, or one of only spaces and tabs, answers the root, as the first test's "  "
    // relies on.
    if (!path || path->find_first_not_of(" \t") == std::string::npos) return root;
    // realpath both canonicalises, turning ws + "/./sub" into ws + "/sub", and fails for a folder
    // that does not exist.
    char* real = ::realpath(path->c_str(), nullptr);
    if (!real) return fail("无法打开任务工作区：No such file or directory");
    std::string canonical = real;
    ::free(real);
    if (!authorized.count(canonical)) return fail("任务工作区尚未由用户授权");
    return canonical;
  };
}

class RunLeases : public ::testing::Test {
 protected:
  testing::ScratchDir scratch;
  std::filesystem::path dir = lease_lock_dir(scratch / "data");
  std::string ws = (scratch / "ws").string();
  std::string other = (scratch / "other").string();
  TaskWorkspaceResolver resolve;

  void SetUp() override {
    std::filesystem::create_directories(ws + "/sub");
    std::filesystem::create_directories(other);
    // The folders are created first because the resolver's realpath needs them on disk.
    resolve = resolver_for({ws, ws + "/sub"}, ws);
  }
  std::vector<LeaseRecord> leases() { return read_lease_registry(dir).value(); }
};

TEST_F(RunLeases, AcquiresResolvedFoldersInTheRunsName) {
  RunLeaseState run(dir);
  auto root = acquire_run_lease(run, resolve, "  ", true, std::nullopt);
  ASSERT_TRUE(root.ok()) << root.error();
  auto sub = acquire_run_lease(run, resolve, ws + "/./sub", true, std::nullopt);
  ASSERT_TRUE(sub.ok()) << sub.error();
  EXPECT_EQ(run.lease_ids(), (std::set<std::string>{*root, *sub}));
  auto list = leases();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, ws);
  EXPECT_EQ(list[1].path, ws + "/sub");
  EXPECT_EQ(list[0].pid, static_cast<std::uint32_t>(::getpid()));

  struct Case {
    std::optional<std::string> path;
    bool read_only;
    std::optional<std::string> parent;
    std::string error;
  } refused[] = {
      {other, true, std::nullopt, "任务工作区尚未由用户授权"},
      {ws + "/missing", true, std::nullopt, "无法打开任务工作区：No such file or directory"},
      {ws, true, "not-mine", "父租约不属于当前运行"},
      {ws, false, std::nullopt,
       "工作区已有冲突任务：相同或父子目录不能同时写入；请等待任务结束或使用隔离工作区"},
  };
  // Each refusal must come back with its exact message; the last shows that a write lease on ws
  // conflicts even with the run's own read leases on ws and ws/sub.
  for (const auto& c : refused) {
    auto r = acquire_run_lease(run, resolve, c.path, c.read_only, c.parent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(run.lease_ids().size(), 2u);
}

TEST_F(RunLeases, SubTaskUnderTheRunsOwnParent) {
  RunLeaseState run(dir);
  auto parent = acquire_run_lease(run, resolve, ws, false, std::nullopt);
  ASSERT_TRUE(parent.ok());
  // No path resolves to ws itself, so the read-only child sits on the same folder as its parent's
  // write lease and is still admitted.
  auto child = acquire_run_lease(run, resolve, std::nullopt, true, *parent);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(leases()[1].parent_lease_id, *parent);
}

TEST_F(RunLeases, ReleasesOnlyItsOwnLeases) {
  RunLeaseState a(dir);
  RunLeaseState b(dir);
  auto la = acquire_run_lease(a, resolve, ws, false, std::nullopt);
  ASSERT_TRUE(la.ok());
  // b shares the registry folder but not a's set, so it is refused and the lease stays in the
  // registry.
  EXPECT_EQ(release_run_lease(b, *la).error(), "不能释放其他运行的工作区租约");
  EXPECT_EQ(leases().size(), 1u);
  ASSERT_TRUE(release_run_lease(a, *la).ok());
  EXPECT_TRUE(leases().empty());
  EXPECT_TRUE(a.lease_ids().empty());
  // Once released, the id has left a's own set, so a second release gets the same refusal.
  EXPECT_EQ(release_run_lease(a, *la).error(), "不能释放其他运行的工作区租约");
}

TEST_F(RunLeases, AFailedReleaseKeepsTheIdForALaterTry) {
  RunLeaseState run(dir);
  auto one = acquire_run_lease(run, resolve, ws, true, std::nullopt);
  auto two = acquire_run_lease(run, resolve, ws + "/sub", true, std::nullopt);
  ASSERT_TRUE(one.ok() && two.ok());
  const std::string good = *read_file(dir / "registry.json");
  // Overwriting the registry with an object lacking `leases` makes every registry release fail.
  ASSERT_TRUE(write_file_atomic(dir / "registry.json", "{}").ok());
  EXPECT_EQ(release_run_lease(run, *one).error(), "工作区锁注册表损坏：missing field `leases`");
  EXPECT_EQ(release_run_leases(run).error(), "工作区锁注册表损坏：missing field `leases`");
  // Both ids survive the failures; restoring the saved registry lets the bulk release finish.
  EXPECT_EQ(run.lease_ids().size(), 2u);
  ASSERT_TRUE(write_file_atomic(dir / "registry.json", good).ok());
  ASSERT_TRUE(release_run_leases(run).ok());
  EXPECT_TRUE(run.lease_ids().empty());
  EXPECT_TRUE(leases().empty());
}

TEST_F(RunLeases, DroppingTheStateReturnsItsLeases) {
  auto run = std::make_unique<RunLeaseState>(dir);
  ASSERT_TRUE(acquire_run_lease(*run, resolve, ws, false, std::nullopt).ok());
  ASSERT_TRUE(acquire_run_lease(*run, resolve, ws, true, *run->lease_ids().begin()).ok());
  EXPECT_EQ(leases().size(), 2u);
  // reset runs the destructor, which releases both leases.
  run.reset();
  EXPECT_TRUE(leases().empty());
}

}  // namespace
}  // namespace qv
