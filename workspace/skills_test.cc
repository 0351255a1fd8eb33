/*
 * Checks the skill code against two kinds of input: a table of SKILL.md texts passed straight to
 * parse_skill_document, and real skill folders that the SkillTree fixture writes into a scratch
 * workspace. Each fixture test lays out files and symbolic links, then calls a listing or reader
 * with no workspace argument, so the state's root, the fixture's ws folder, is used. Results are
 * compared as compact JSON, or as one string in which a failure carries an ERR: prefix.
 */
#include "workspace/skills.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so one call can place a file deep inside a skill tree;
// binary mode keeps line endings exactly as written.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Joins with commas, so an empty list compares as the empty string and tool order is checked too.
std::string tools(const SkillDocumentSummary& d) {
  std::string out;
  for (const auto& t : d.allowed_tools) out += (out.empty() ? "" : ",") + t;
  return out;
}

TEST(SkillDocument, FrontMatterForms) {
  struct Case {
    std::string text;
    std::string description, version, tools, body;
  };
  // The cases show that quotes are stripped from list items, that allowed_tools is read like
  // allowed-tools with a plain value split at spaces, and that a missing description falls back to
  // the first body line that is not a heading, or to 项目技能 when there is none. A blank line ends a
  // block list, so late is dropped. A BOM and CRLF are accepted. Version is cut to 32 characters
  // and description to 240.
  const std::vector<Case> cases = {
      {"---\nallowed-tools: [read_file, 'search_content', \"exec_command\"]\n---\nB",
       "B", "", "read_file,search_content,exec_command", "B"},
      {"---\nallowed_tools: read_file search_content\n---\n", "项目技能", "",
       "read_file,search_content", ""},
      {"---\nallowed-tools:\n  - read_file\n  - \"git_diff\"\n---\n\n\nBody", "Body", "",
       "read_file,git_diff", "Body"},
      {"---\nresources:\n  - a.md\nallowed-tools:\n\n  - late\n---\n", "项目技能", "", "", ""},
      {"---\nname: x\n---\n# Title\n\nFirst line\nSecond", "First line", "", "",
       "# Title\n\nFirst line\nSecond"},
      {"---\nname: x\n---\n# Only\n## headings", "项目技能", "", "", "# Only\n## headings"},
      {"\xEF\xBB\xBF---\r\ndescription: 'Quoted'\r\nversion: \"" + std::string(40, '9') +
           "\"\r\n---\r\nBody",
       "Quoted", std::string(32, '9'), "", "Body"},
      {"---\ndescription: " + std::string(300, 'd') + "\n---\n", std::string(240, 'd'), "", "",
       ""},
      {"No front matter\nmore", "No front matter", "", "", "No front matter\nmore"},
      {"---\ndescription: never closed", "never closed", "", "", "---\ndescription: never closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_skill_document(c.text);
    EXPECT_EQ(d.description, c.description);
    EXPECT_EQ(d.version, c.version);
    EXPECT_EQ(tools(d), c.tools);
    EXPECT_EQ(d.body, c.body);
  }
}

class SkillTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_ / "ws").string();
    fs::create_directories(root_);
    state_.emplace(new_workspace_state(root_));
  }
  fs::path ws(const std::string& rel) { return fs::path(root_) / rel; }

  testing::ScratchDir dir_;
  std::string root_;
  std::optional<WorkspaceState> state_;
};

// The .claude namesake of review is listed once, with the .quelvarin copy's description and
// version. Names with a space, a dot or non-ASCII letters are left out, as are a folder without
// SKILL.md, a SKILL.md that is a folder, and a skill linked outside the workspace. Entries come
// sorted by name.
TEST_F(SkillTree, ListsSkillsOfEveryRootOnce) {
  EXPECT_EQ(to_compact(*list_project_skills(*state_, std::nullopt)), "[]");
  put(ws(".quelvarin/skills/review/SKILL.md"), "---\ndescription: first\nversion: 2\n---\n");
  put(ws(".claude/skills/review/SKILL.md"), "---\ndescription: hidden namesake\n---\n");
  put(ws(".claude/skills/review/references/only-here.md"), "r");
  put(ws(".codex/skills/alpha/SKILL.md"), "Alpha does things");
  put(ws(".agents/skills/has space/SKILL.md"), "x");
  put(ws(".agents/skills/dotted.name/SKILL.md"), "x");
  put(ws(".agents/skills/技能/SKILL.md"), "x");
  put(ws(".agents/skills/nodoc/README.md"), "x");
  fs::create_directories(ws(".agents/skills/dirdoc/SKILL.md"));
  put(dir_ / "outside/SKILL.md", "outside");
  fs::create_directories(ws(".agents/skills"));
  fs::create_symlink(dir_ / "outside", ws(".agents/skills/linked"));
  auto list = list_project_skills(*state_, std::nullopt);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(to_compact(*list),
            R"([{"name":"alpha","description":"Alpha does things","source":".codex/skills","version":"","allowed_tools":[],"resources":[]},)"
            R"({"name":"review","description":"first","source":".quelvarin/skills","version":"2","allowed_tools":[],"resources":[]}])");
  // A resource may still come from the later root's namesake.
  EXPECT_EQ(*read_skill_resource(*state_, "review", "references/only-here.md", std::nullopt), "r");
}

TEST_F(SkillTree, ResourceWalkIsBoundedAndStaysInsideTheSkill) {
  put(ws(".quelvarin/skills/big/SKILL.md"), "x");
  // The names r100 to r174 all have the same width, so name order equals number order, and 75
  // files exceed the 60-path cap.
  for (int i = 0; i < 75; ++i) {
    put(ws(".quelvarin/skills/big/references/r" + std::to_string(100 + i) + ".md"), "r");
  }
  put(ws(".quelvarin/skills/big/assets/a.png"), "a");
  put(ws(".quelvarin/skills/deep/SKILL.md"), "x");
  put(ws(".quelvarin/skills/deep/references/a/b/c/x"), "found");
  put(ws(".quelvarin/skills/deep/references/a/b/c/d/x"), "too deep");
  // scripts/ plus 199 bytes makes a 207-byte relative path, over the 200-byte limit.
  put(ws(".quelvarin/skills/deep/scripts/" + std::string(199, 'n')), "path over 200 bytes");
  put(ws(".quelvarin/skills/deep/scripts/run.sh"), "s");
  put(dir_ / "outside/leak.txt", "l");
  // assets leads outside the skill and is skipped. inside points back into references/a, so its
  // files are listed under the link's path. Its d/x, like references/a/b/c/d/x, is one level too
  // deep.
  fs::create_symlink(dir_ / "outside", ws(".quelvarin/skills/deep/assets"));
  fs::create_symlink("../references/a", ws(".quelvarin/skills/deep/scripts/inside"));
  auto list = *list_project_skills(*state_, std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "big");
  // The list holds exactly the cap, all under references/ and sorted; assets/a.png is not among
  // them.
  EXPECT_EQ(list[0]["resources"].size(), 60u);
  for (const auto& r : list[0]["resources"]) EXPECT_EQ(r.get<std::string>().rfind("references/", 0), 0u);
  EXPECT_TRUE(std::is_sorted(list[0]["resources"].begin(), list[0]["resources"].end()));
  EXPECT_EQ(to_compact(list[1]["resources"]),
            R"(["references/a/b/c/x","scripts/inside/b/c/x","scripts/run.sh"])");
}

TEST_F(SkillTree, ReadersCheckNamesPathsAndLinks) {
  put(ws(".quelvarin/skills/demo/SKILL.md"), "---\nname: demo\n---\nDoc");
  put(ws(".quelvarin/skills/demo/references/guide.md"), "guide");
  put(dir_ / "outside/secret.md", "secret");
  put(dir_ / "outside/SKILL.md", "outside doc");
  fs::create_symlink(dir_ / "outside/secret.md", ws(".quelvarin/skills/demo/references/leak.md"));
  fs::create_directories(ws(".claude/skills"));
  fs::create_symlink(dir_ / "outside", ws(".claude/skills/away"));
  struct Case {
    std::string name, resource;  // resource "-" reads the document
    std::string expected;
  };
  // The document comes back whole, front matter included. Backslashes count as separators. Any ..
  // component is refused, even in references\..\SKILL.md, which would stay inside. Absolute paths
  // are refused too, and so is a path with a NUL, which the length-25 constructor keeps in the
  // string.
  const std::vector<Case> cases = {
      {"demo", "-", "---\nname: demo\n---\nDoc"},
      {"has space", "-", "ERR:技能名称只能包含字母、数字、下划线和连字符"},
      {"", "-", "ERR:技能名称只能包含字母、数字、下划线和连字符"},
      {"nope", "-", "ERR:未找到项目 Skill：nope"},
      {"away", "-", "ERR:拒绝读取工作区外的技能"},
      {"demo", "references/guide.md", "guide"},
      {"demo", "references\\guide.md", "guide"},
      {"demo", "../x", "ERR:资源路径必须是技能目录内的相对路径"},
      {"demo", "references/../../x", "ERR:资源路径必须是技能目录内的相对路径"},
      {"demo", "references\\..\\SKILL.md", "ERR:资源路径必须是技能目录内的相对路径"},
      {"demo", "/etc/passwd", "ERR:资源路径必须是技能目录内的相对路径"},
      {"demo", std::string("references/guide.md\0/../x", 25), "ERR:资源路径必须是技能目录内的相对路径"},
      {"demo", "references/leak.md", "ERR:拒绝读取技能目录外的资源"},
      {"demo", "references/missing.md", "ERR:未找到技能资源：demo/references/missing.md"},
      {"away", "SKILL.md", "ERR:拒绝读取技能目录外的资源"},
      {"bad/name", "x", "ERR:技能名称只能包含字母、数字、下划线和连字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.resource);
    auto r = c.resource == "-" ? read_project_skill(*state_, c.name, std::nullopt)
                               : read_skill_resource(*state_, c.name, c.resource, std::nullopt);
    // Folds success and failure into one string, so a single table can check both outcomes.
    EXPECT_EQ(r ? *r : "ERR:" + r.error(), c.expected);
  }
}

}  // namespace
}  // namespace qv
