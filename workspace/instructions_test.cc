/*
 * Tests both readers on scratch folders: the order and cutting of the root files, a huge sparse
 * file that must come back at exactly its cap, root rule files linked outside, which folders the
 * scoped reader visits for various targets, and how the shared budget, duplicate links and outside
 * links interact. shape() reduces an answer to "path:characters" pairs so that a whole answer
 * compares as one string.
 */
#include "workspace/instructions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/utf8.h"
#include "platform/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Makes parent folders first, so nested rule paths can be written in one call.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "path:characters" for each file, to compare whole answers compactly.
std::string shape(const Result<OrderedJson>& r) {
  if (!r) return "ERR:" + r.error();
  std::string out;
  for (const auto& f : *r) {
    if (!out.empty()) out += " ";
    out += f["path"].get<std::string>() + ":" + std::to_string(utf8_count(f["content"].get<std::string>()));
  }
  return out;
}

TEST(ProjectInstructions, WorkspaceFilesInOrderAndCut) {
  testing::ScratchDir dir;
  const std::string root = dir.path().string();
  auto state = new_workspace_state(root);
  EXPECT_EQ(to_compact(*read_project_instructions(state, std::nullopt)), "[]");
  put(dir / ".quelvarin/rules.md", "q");
  put(dir / "AGENTS.md", "");
  // 30000 copies of a multi-byte character, so the 24000 cap is checked in characters rather than
  // bytes.
  put(dir / "CLAUDE.md", repeat("规", 30000));
  fs::create_directories(dir / "GEMINI.md");  // a folder of that name does not count
  put(dir / ".github/copilot-instructions.md", "c");
  // GEMINI.md is missing because it is a folder, and the empty AGENTS.md is still listed, with
  // zero characters.
  EXPECT_EQ(shape(read_project_instructions(state, std::nullopt)),
            "AGENTS.md:0 CLAUDE.md:24000 .github/copilot-instructions.md:1 .quelvarin/rules.md:1");
  auto files = *read_project_instructions(state, std::nullopt);
  EXPECT_EQ(to_compact(files[0]), R"({"path":"AGENTS.md","content":""})");
  EXPECT_EQ(files[1]["content"].get<std::string>(), repeat("规", 24000));

  // One invalid byte fails the whole call, and the message names the file.
  put(dir / "CLAUDE.md", "ok\xff");
  EXPECT_EQ(read_project_instructions(state, std::nullopt).error(),
            "无法读取 CLAUDE.md: 文件不是有效的 UTF-8 文本");
}

TEST(ProjectInstructions, AHugeFileIsReadOnlyAsFarAsItsBudget) {
  testing::ScratchDir dir;
  {
    int fd = ::open((dir / "AGENTS.md").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The file takes little disk space, yet the answer must be exactly the 24000-character cap.
    ASSERT_EQ(::ftruncate(fd, 8LL << 30), 0);  // sparse: 8 GiB of NUL characters
    ::close(fd);
  }
  auto state = new_workspace_state(dir.path().string());
  EXPECT_EQ(shape(read_project_instructions(state, std::nullopt)), "AGENTS.md:24000");
}

TEST(ProjectInstructions, RuleFilesLinkedOutsideAreRefused) {
  testing::ScratchDir dir;
  const std::string root = (dir / "ws").string();
  put(dir / "outside.md", "secret");
  put(dir / "ws/README.md", "r");
  // The refusal here is the generic path-guard message, the same one "../x" gets, not the scoped
  // reader's own message.
  fs::create_symlink(dir / "outside.md", dir / "ws/AGENTS.md");
  auto state = new_workspace_state(root);
  EXPECT_EQ(read_project_instructions(state, std::nullopt).error(), "拒绝访问工作区外的路径");
}

TEST(ScopedInstructions, FoldersBetweenRootAndTarget) {
  testing::ScratchDir dir;
  const std::string root = dir.path().string();
  put(dir / "AGENTS.md", "root rules are not scoped");
  put(dir / "src/AGENTS.md", "s");
  put(dir / "src/.quelvarin/rules.md", "sq");
  put(dir / "src/app/GEMINI.md", "g");
  put(dir / "src/app/CLAUDE.md", "c");
  put(dir / "src/app/.github/copilot-instructions.md", "not looked for below the root");
  put(dir / "src/app/main.ts", "");
  auto state = new_workspace_state(root);
  struct Case {
    std::string target;
    std::string expected;
  };
  // A file and its folder give the same answer; a folder not yet made still gets its existing
  // parents' rules; ".", the root and a file at the root visit no folder; the .github file under
  // src/app is never read; and CLAUDE.md comes before GEMINI.md because of list order, not write
  // order.
  const std::vector<Case> cases = {
      {"src/app/main.ts",
       "src/AGENTS.md:1 src/.quelvarin/rules.md:2 src/app/CLAUDE.md:1 src/app/GEMINI.md:1"},
      {"src/app", "src/AGENTS.md:1 src/.quelvarin/rules.md:2 src/app/CLAUDE.md:1 src/app/GEMINI.md:1"},
      {"src/new/file.ts", "src/AGENTS.md:1 src/.quelvarin/rules.md:2"},
      {".", ""},
      {root, ""},
      {"README.md", ""},
      {"../x", "ERR:拒绝访问工作区外的路径"},
      {"", "ERR:路径不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(shape(read_scoped_project_instructions(state, c.target, std::nullopt)), c.expected);
  }
}

TEST(ScopedInstructions, BudgetLinksAndDuplicates) {
  testing::ScratchDir dir;
  const std::string root = (dir / "ws").string();
  const std::string twelve = repeat("x", 12000);
  // Budget trace: 48000 drops to 12000 after three files of 12000, then to 3000 after the 9000
  // file, so CLAUDE.md is cut to 3000 and GEMINI.md is left out.
  put(dir / "ws/a/AGENTS.md", twelve);
  put(dir / "ws/a/b/AGENTS.md", twelve);
  put(dir / "ws/a/b/c/AGENTS.md", twelve);
  put(dir / "ws/a/b/c/d/AGENTS.md", repeat("y", 9000));
  put(dir / "ws/a/b/c/d/CLAUDE.md", repeat("z", 5000));
  put(dir / "ws/a/b/c/d/GEMINI.md", "left out: budget spent");
  auto state = new_workspace_state(root);
  EXPECT_EQ(shape(read_scoped_project_instructions(state, "a/b/c/d/f.ts", std::nullopt)),
            "a/AGENTS.md:12000 a/b/AGENTS.md:12000 a/b/c/AGENTS.md:12000 a/b/c/d/AGENTS.md:9000 "
            "a/b/c/d/CLAUDE.md:3000");

  // The same file under two names is returned once.
  fs::create_symlink("../AGENTS.md", dir / "ws/a/b/CLAUDE.md");
  // The link canonicalizes to a/AGENTS.md, which was read one folder up, so it is skipped rather
  // than counted twice.
  EXPECT_EQ(shape(read_scoped_project_instructions(state, "a/b/f.ts", std::nullopt)),
            "a/AGENTS.md:12000 a/b/AGENTS.md:12000");

  // A rule file linked out of the workspace fails the call, even past the budget.
  put(dir / "outside.md", "s");
  fs::create_directories(dir / "ws/a/b/c/d/.quelvarin");
  // rules.md is last in d's list and comes after the budget is spent, yet it still fails the call.
  fs::create_symlink(dir / "outside.md", dir / "ws/a/b/c/d/.quelvarin/rules.md");
  EXPECT_EQ(read_scoped_project_instructions(state, "a/b/c/d/f.ts", std::nullopt).error(),
            "拒绝读取工作区外的作用域规则：" + root + "/a/b/c/d/.quelvarin/rules.md");
}

}  // namespace
}  // namespace qv
