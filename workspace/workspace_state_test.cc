/*
 * Drives the workspace state in real scratch folders. The tests cover resolving a task workspace,
 * authorizing through links, copies sharing their values, the command records and their error
 * texts, poisoned guards, roots that cannot be canonicalised, branch names taken from real git
 * repositories, and the bounded child runner. Failures are folded into ERR:-prefixed strings so
 * that tables can hold both outcomes.
 */
#include "workspace/workspace_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/test_support.h"
#include "workspace/bounded_run.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs git through the shell with a throwaway identity so commits work without user configuration;
// output is discarded and the raw system status is returned, 0 meaning success.
int git(const std::string& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir + "' -c user.email=t@example.invalid -c user.name=t " +
                    args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(WorkspaceState, ResolvesTheRootOrAnAuthorizedFolder) {
  testing::ScratchDir dir;
  const std::string root = (dir / "root").string(), other = (dir / "other").string();
  fs::create_directories(root);
  fs::create_directories(other);
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(other, dir / "link");
  // root plus /. canonicalises to root itself, which the next line checks.
  auto state = new_workspace_state(root + "/.");
  EXPECT_EQ(*current_workspace_root(state), root);

  struct Case {
    std::optional<std::string> workspace;
    std::string expected;
  };
  // Blank text falls back to the root and surrounding spaces are trimmed. A folder not yet
  // authorized, a file and a missing path each give their own message; the last one has the system
  // text appended.
  const std::vector<Case> before = {
      {std::nullopt, root},
      {"   ", root},
      {"  " + root + "  ", root},
      {other, "ERR:任务工作区尚未由用户授权"},
      {(dir / "file").string(), "ERR:任务工作区必须是一个目录"},
      {(dir / "missing").string(), "ERR:无法打开任务工作区：No such file or directory"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.workspace.value_or("<none>"));
    auto r = resolve_task_workspace(state, c.workspace);
    EXPECT_EQ(r ? *r : "ERR:" + r.error(), c.expected);
  }
  // Authorizing through a link authorizes its target; the target is accepted afterwards.
  EXPECT_EQ(*authorize_workspace_root(state, (dir / "link").string()), other);
  EXPECT_EQ(*resolve_task_workspace(state, other), other);
  EXPECT_EQ(*resolve_task_workspace(state, (dir / "link").string()), other);
  // A copy shares the values.
  WorkspaceState copy = state;
  ASSERT_TRUE(set_workspace_root(copy, other).ok());
  EXPECT_EQ(*current_workspace_root(state), other);
}

TEST(WorkspaceState, CommandsAnswerWorkspaceInfo) {
  testing::ScratchDir dir;
  const std::string root = (dir / "root").string(), other = (dir / "other").string();
  fs::create_directories(root);
  fs::create_directories(other);
  auto state = new_workspace_state(root);
  // Answers the record of the authorized folder; the root stays unchanged, as the following check
  // shows.
  auto info = authorize_workspace(state, other);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(to_compact(*info),
            R"({"path":")" + other + R"(","name":"other","branch":null,"has_git":false})");
  EXPECT_EQ((*get_workspace_info(state))["path"], root);
  // The same missing folder gets a different prefix: set_workspace_root rewrites the
  // task-workspace wording, while authorize_workspace keeps it.
  EXPECT_EQ(set_workspace_root(state, (dir / "gone").string()).error(),
            "无法打开工作区：No such file or directory");
  EXPECT_EQ(authorize_workspace(state, (dir / "gone").string()).error(),
            "无法打开任务工作区：No such file or directory");
  EXPECT_EQ((*set_workspace_root(state, other))["path"], other);
}

TEST(WorkspaceState, UnusableLocksGiveTheirMessages) {
  testing::ScratchDir dir;
  auto state = new_workspace_state(dir.path().string());
  state.poison_authorized_for_testing();
  EXPECT_EQ(resolve_task_workspace(state, dir.path().string()).error(), "工作区授权状态不可用");
  EXPECT_EQ(authorize_workspace_root(state, dir.path().string()).error(), "工作区授权状态不可用");
  // With only the authorized set poisoned, an absent argument still resolves, since that path
  // reads just the root.
  EXPECT_TRUE(resolve_task_workspace(state, std::nullopt).ok());
  // The root is still replaced when only the authorization fails.
  auto other = dir / "o";
  fs::create_directories(other);
  EXPECT_EQ(set_workspace_root(state, other.string()).error(), "工作区授权状态不可用");
  EXPECT_EQ(*current_workspace_root(state), other.string());
  state.poison_root_for_testing();
  EXPECT_EQ(current_workspace_root(state).error(), "工作区状态不可用");
  EXPECT_EQ(get_workspace_info(state).error(), "工作区状态不可用");
}

TEST(WorkspaceState, AMissingRootIsKeptAsGiven) {
  // Canonicalisation fails on the missing folder, so even the .. stays in the text; . resolves to
  // the process's current folder.
  auto state = new_workspace_state("/no/such/folder/..");
  EXPECT_EQ(*current_workspace_root(state), "/no/such/folder/..");
  auto dot = new_workspace_state(".");
  EXPECT_EQ(*current_workspace_root(dot), fs::current_path().string());
}

TEST(WorkspaceInfo, NameAndBranchFromTheFolderAndGit) {
  testing::ScratchDir dir;
  const std::string repo = (dir / "repo").string();
  fs::create_directories(repo);
  // Right after init, HEAD names no commit, so git rev-parse fails and branch stays null even
  // though has_git is true.
  ASSERT_EQ(git(repo, "init -q -b main"), 0);
  auto info = build_workspace_info(repo);
  EXPECT_EQ(info["branch"], nullptr);  // no commit yet: git cannot name HEAD
  EXPECT_EQ(info["has_git"], true);
  ASSERT_EQ(git(repo, "commit -q --allow-empty -m first"), 0);
  EXPECT_EQ(build_workspace_info(repo)["branch"], "main");
  ASSERT_EQ(git(repo, "checkout -q --detach"), 0);
  // When detached, rev-parse answers the literal HEAD, which is passed through unchanged.
  EXPECT_EQ(build_workspace_info(repo)["branch"], "HEAD");
  ASSERT_EQ(git(repo, "checkout -q main"), 0);
  // A linked worktree has a .git file.
  const std::string wt = (dir / "wt").string();
  ASSERT_EQ(git(repo, "worktree add -q -b side '" + wt + "'"), 0);
  ASSERT_TRUE(fs::is_regular_file(wt + "/.git"));
  auto linked = build_workspace_info(wt);
  EXPECT_EQ(linked["branch"], "side");
  EXPECT_EQ(linked["has_git"], true);

  EXPECT_EQ(build_workspace_info("/")["name"], "workspace");
  // The byte 0xFF is invalid UTF-8: the name falls back to workspace, and in the path it is
  // replaced by U+FFFD, bytes EF BF BD.
  EXPECT_EQ(build_workspace_info(std::string("/x/\xff"))["name"], "workspace");
  EXPECT_EQ(build_workspace_info(std::string("/x/\xff"))["path"], "/x/\xef\xbf\xbd");
}

TEST(BoundedRun, CapturesOutputAndKillsAChildAtItsLimit) {
  using workspace_internal::run_bounded;
  // A non-zero exit is reported as an exit code, not as a failure to start, and the output is
  // captured in full.
  auto ok = run_bounded({"sh", "-c", "printf hello; exit 3"}, "/", std::chrono::seconds(30));
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.output, "hello");
  EXPECT_EQ(ok.exit_code, 3);
  // The grandchild holds the output pipe open; the whole group is killed at the limit.
  auto hung = run_bounded({"sh", "-c", "sleep 600 & sleep 600"}, "/", std::chrono::milliseconds(200));
  EXPECT_TRUE(hung.timed_out);
  EXPECT_FALSE(hung.exit_code.has_value());
  // A program that cannot be found reports started as false rather than an exit code.
  auto missing = run_bounded({"no-such-program-qv"}, "/", std::chrono::seconds(5));
  EXPECT_FALSE(missing.started);
  // The last argument caps the captured output, here at 10 of 100000 bytes.
  auto capped = run_bounded({"sh", "-c", "head -c 100000 /dev/zero"}, "/", std::chrono::seconds(30), 10);
  EXPECT_EQ(capped.output.size(), 10u);
}

}  // namespace
}  // namespace qv
