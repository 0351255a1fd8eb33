/*
 * Table-driven tests pin down the path guard's answers in three stages. First comes the purely
 * lexical join of a path onto a root. Then resolution for read and write against a real scratch
 * tree with symbolic links. Last come the combined operations that check a task workspace's
 * authorization before resolving. Each row is named through SCOPED_TRACE so a failing case can be
 * identified. Errors are flattened into "ERR:" plus the message, so one string comparison covers
 * both outcomes. The tree fixture rebuilds the workspace, a sibling outside folder and its links
 * before every test.
 */
#include "workspace/path_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/test_support.h"
#include "workspace/canonical_path.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(PathGuardLexical, NormalisesAndJoins) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;  // or "ERR:message"
  };
  // The rows separate two refusals. A relative path that climbs out of the root gets the
  // outside-workspace message. An absolute path, or a "." root, whose ".." passes above the top of
  // the path gets the beyond-root message. Whitespace-only input, including U+3000, counts as
  // empty, while a path with real text is kept untrimmed.
  const Case cases[] = {
      {"/w/demo", "src/../README.md", "/w/demo/README.md"},
      {"/w/demo", "./a//b/./c", "/w/demo/a/b/c"},
      {"/w/demo", "/w/demo/a.txt", "/w/demo/a.txt"},
      {"/w/demo", "/w/demo", "/w/demo"},
      {"/w/demo", ".", "/w/demo"},
      {"/w/demo", "a/..", "/w/demo"},
      {"/w/demo", "../other", "ERR:拒绝访问工作区外的路径"},
      // Joined onto the root, ".." stops at "/", so climbing far is simply outside.
      {"/w/demo", "../../../../../x", "ERR:拒绝访问工作区外的路径"},
      {"/w/demo", "/../x", "ERR:路径不能越过根目录"},
      {"/w/demo", "/w/demo/../../../..", "ERR:路径不能越过根目录"},
      {"/w/demo", "/w/Demo/a", "ERR:拒绝访问工作区外的路径"},  // names compare exactly
      {"/w/demo", "/w/demo2/a", "ERR:拒绝访问工作区外的路径"},
      {"/w/demo", "/w/demo/../demo2", "ERR:拒绝访问工作区外的路径"},
      {"/w/demo", "", "ERR:路径不能为空"},
      {"/w/demo", "   ", "ERR:路径不能为空"},
      {"/w/demo", "\t\u3000\n", "ERR:路径不能为空"},
      {"/w/demo", " a ", "/w/demo/ a "},  // real text is used untrimmed
      {"/w/demo", "a\\b", "/w/demo/a\\b"},  // a backslash is part of a name here
      {"/", "etc/passwd", "/etc/passwd"},
      {"/w/demo/", "x", "/w/demo/x"},
      {".", "x", "./x"},
      {".", "../x", "ERR:路径不能越过根目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    auto r = join_path_lexically(c.root, c.path);
    // Flattening the Result into one string lets a single EXPECT_EQ check both joined paths and
    // error messages.
    std::string got = r ? *r : "ERR:" + r.error();
    EXPECT_EQ(got, c.expected);
  }
  // The explicit length of 10 keeps the embedded NUL and everything after it; built from the bare
  // literal, the string would stop at the NUL and be only "a".
  auto nul = join_path_lexically("/w/demo", std::string("a\0/../../x", 10));
  EXPECT_EQ(nul.error(), "路径不能包含空字符");
}

// Scratch layout: ws is the workspace root, holding README.md, a/file.txt and src/app. Beside it
// are outside/secret and an empty ws2, whose name shares the ws prefix but lies outside.
class PathGuardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_ / "ws").string();
    outside_ = (dir_ / "outside").string();
    fs::create_directories(root_ + "/a");
    fs::create_directories(root_ + "/src/app");
    fs::create_directories(outside_);
    std::ofstream(root_ + "/README.md") << "r";
    std::ofstream(root_ + "/a/file.txt") << "f";
    std::ofstream(outside_ + "/secret") << "s";
    fs::create_directories(dir_ / "ws2");
    // The links cover the cases the guard must tell apart. out leads outside. dang and dang_rel
    // dangle outside, by absolute and by relative target. dang_in dangles inside. alink and
    // alink_abs reach a, relatively and absolutely. loop points at itself. dang_climb passes a
    // missing component before climbing out.
    fs::create_symlink(outside_, root_ + "/out");
    fs::create_symlink(outside_ + "/nx", root_ + "/dang");
    fs::create_symlink("../outside/nx2", root_ + "/dang_rel");
    fs::create_symlink("a/new.txt", root_ + "/dang_in");
    fs::create_symlink("a", root_ + "/alink");
    fs::create_symlink(root_ + "/a", root_ + "/alink_abs");
    fs::create_symlink("loop", root_ + "/loop");
    fs::create_symlink("gone/../../outside/z", root_ + "/dang_climb");
  }

  // Write mode uses the resolver that accepts targets not yet created; read mode uses the one for
  // existing paths. When path_relative_to gives no answer, the full path is returned instead.
  std::string run(bool write, const std::string& path) {
    auto r = write ? resolve_workspace_relative_path(root_, path)
                   : resolve_path_in_workspace(root_, path);
    if (!r) return "ERR:" + r.error();
    // Answers are reported relative to the scratch folder to keep the table readable.
    auto rel = path_relative_to(dir_.path().string(), *r);
    return rel ? "~/" + *rel : *r;
  }

  testing::ScratchDir dir_;
  std::string root_, outside_;
};

TEST_F(PathGuardTree, ResolvesExistingAndNewPaths) {
  struct Case {
    bool write;
    std::string path;
    std::string expected;
  };
  // Read rows need the target to exist, so missing, dangling and looping links fail with the
  // system's error text. Write rows accept missing trailing components, even beneath a regular
  // file such as a/file.txt/x, and judge a dangling link by where its target lies. Write refusals
  // use their own message, except ../x and blank input, which fail the earlier lexical check.
  const std::vector<Case> cases = {
      {false, "README.md", "~/ws/README.md"},
      {false, "src/../README.md", "~/ws/README.md"},
      {false, "alink/file.txt", "~/ws/a/file.txt"},
      {false, "alink_abs/file.txt", "~/ws/a/file.txt"},
      {false, "out/secret", "ERR:拒绝访问工作区外的路径"},
      {false, "out", "ERR:拒绝访问工作区外的路径"},
      {false, "../outside/secret", "ERR:拒绝访问工作区外的路径"},
      {false, "../ws2", "ERR:拒绝访问工作区外的路径"},
      {false, "missing.txt", "ERR:路径不存在或无法访问：No such file or directory"},
      {false, "dang", "ERR:路径不存在或无法访问：No such file or directory"},
      {false, "loop", "ERR:路径不存在或无法访问：Too many levels of symbolic links"},
      {true, "a/b/c.txt", "~/ws/a/b/c.txt"},
      {true, "README.md", "~/ws/README.md"},
      {true, "new.txt", "~/ws/new.txt"},
      {true, "alink/new.txt", "~/ws/a/new.txt"},
      {true, "a/file.txt/x", "~/ws/a/file.txt/x"},
      {true, "out/new.txt", "ERR:拒绝写入工作区外的路径"},
      {true, "out", "ERR:拒绝写入工作区外的路径"},
      // A dangling link is followed to where a create through it would land.
      {true, "dang", "ERR:拒绝写入工作区外的路径"},
      {true, "dang_rel", "ERR:拒绝写入工作区外的路径"},
      {true, "dang/sub/x", "ERR:拒绝写入工作区外的路径"},
      {true, "dang_in", "~/ws/a/new.txt"},
      {true, "dang_climb", "ERR:拒绝写入工作区外的路径"},
      {true, "loop", "ERR:无法访问目标路径：Too many levels of symbolic links"},
      {true, "../x", "ERR:拒绝访问工作区外的路径"},
      {true, "   ", "ERR:路径不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.write ? "write " : "read ") + c.path);
    EXPECT_EQ(run(c.write, c.path), c.expected);
  }
}

// With the root absent, no existing ancestor of the target lies inside it, so the write resolver
// refuses as if the target were outside.
TEST_F(PathGuardTree, AMissingRootHasNoInsideAncestor) {
  const std::string gone = (dir_ / "gone").string();
  auto r = resolve_workspace_relative_path(gone, "x/y");
  EXPECT_EQ(r.error(), "拒绝写入工作区外的路径");
}

// A missing or blank workspace argument falls back to the state's root. An explicit other folder
// is refused until authorize_workspace_root accepts it, and that refusal comes before any path
// check, which is why ../x reports authorization and not escape. Once authorized, the other folder
// is a root of its own, so reaching back into ws counts as outside.
TEST_F(PathGuardTree, CombinedOperationsCheckAuthorizationFirst) {
  auto state = new_workspace_state(root_);
  EXPECT_EQ(*resolve_workspace_file(state, std::nullopt, "README.md"), root_ + "/README.md");
  EXPECT_EQ(*resolve_workspace_target_path(state, "  ", "n.txt"), root_ + "/n.txt");
  const std::string other = (dir_ / "ws2").string();
  EXPECT_EQ(resolve_workspace_file(state, other, "../x").error(), "任务工作区尚未由用户授权");
  ASSERT_TRUE(authorize_workspace_root(state, other).ok());
  EXPECT_EQ(*resolve_workspace_target_path(state, other, "n.txt"), other + "/n.txt");
  EXPECT_EQ(resolve_workspace_file(state, other, "../ws/README.md").error(),
            "拒绝访问工作区外的路径");
}

}  // namespace
}  // namespace qv
