/*
 * Tests the project-name rules in their checking order, and folder creation with HOME redirected
 * into a scratch folder. The fixture saves HOME and XDG_CONFIG_HOME, points HOME at the scratch
 * folder and clears the config variable so the default ~/.config is read, then restores both. The
 * creation tests trace the Documents lookup, numbered names, the workspace info JSON and the
 * user-dirs override. They also cover refusals when the projects folder is a file or a link
 * leading out.
 */
#include "workspace/project_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// HOME and XDG_CONFIG_HOME point into a scratch folder for the test's lifetime.
class ProjectHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv may return null, so an absent HOME is saved as an empty string.
    saved_home_ = getenv("HOME") ? getenv("HOME") : "";
    const char* cfg = getenv("XDG_CONFIG_HOME");
    saved_config_ = cfg ? std::optional<std::string>(cfg) : std::nullopt;
    setenv("HOME", dir_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    // A variable that was unset before stays unset, since SetUp already removed it.
    if (saved_config_) setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
  }
  std::string create(const std::string& name) {
    auto r = create_project_workspace(name);
    if (!r) return "ERR:" + r.error();
    // A success is reduced to the "path" field of the workspace info.
    return (*r)["path"].get<std::string>();
  }

  testing::ScratchDir dir_;
  std::string saved_home_;
  std::optional<std::string> saved_config_;
};

TEST(ProjectName, RulesInOrder) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  };
  // Some rows break several rules to show which one is reported first. "a\tb:c" holds both a
  // control character and a colon and gets the control-character message.
  const std::vector<Case> cases = {
      {"Demo", nullptr},
      {std::string(48, 'x'), nullptr},
      {std::string(49, 'x'), "项目名称不能超过 48 个字符"},
      {[] { std::string s; for (int i = 0; i < 48; ++i) s += "项"; return s; }(), nullptr},
      {"", "项目名称不能为空"},
      {"a\tb:c", "项目名称不能包含控制字符"},
      {"a\xc2\x85" "b", "项目名称不能包含控制字符"},
      {"a:b", "项目名称不能包含 < > : \" / \\ | ? * 字符"},
      {"a\"b", "项目名称不能包含 < > : \" / \\ | ? * 字符"},
      {"a/b", "项目名称不能包含 < > : \" / \\ | ? * 字符"},
      {" Demo", "项目名称不能以点或空格开头或结尾"},
      {"Demo.", "项目名称不能以点或空格开头或结尾"},
      {".git", "项目名称不能以点或空格开头或结尾"},
      {"Demo ", "项目名称不能以点或空格开头或结尾"},
      {"CON", "项目名称不能使用 Windows 保留名"},
      {"aux.txt", "项目名称不能使用 Windows 保留名"},
      {"Lpt9", "项目名称不能使用 Windows 保留名"},
      {"nul.tar.gz", "项目名称不能使用 Windows 保留名"},
      {"com10", nullptr},
      {"com0", nullptr},
      {"console", nullptr},
      {"con1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_project_name(c.name);
    if (c.error) EXPECT_EQ(r.error(), c.error);
    else EXPECT_TRUE(r.ok()) << r.error();
  }
}

TEST_F(ProjectHome, CreatesNumberedFoldersInDocuments) {
  // Before Documents exists, canonicalization fails with the system's text, so only the message
  // prefix is compared.
  EXPECT_EQ(create("Demo").rfind("ERR:无法定位文档目录：No such file or directory", 0), 0u);
  fs::create_directories(dir_ / "Documents");
  const std::string projects = (dir_ / "Documents" / "Quelvarin 项目").string();
  EXPECT_EQ(create("Demo"), projects + "/Demo");
  // Each further call with the same name takes the next free number.
  EXPECT_EQ(create("Demo"), projects + "/Demo (2)");
  EXPECT_EQ(create("Demo"), projects + "/Demo (3)");
  auto info = create_project_workspace("New");
  ASSERT_TRUE(info.ok());
  // The fresh folder has no git data, so the expected info has a null branch and has_git false.
  EXPECT_EQ(to_compact(*info),
            R"({"path":")" + projects + R"(/New","name":"New","branch":null,"has_git":false})");
  EXPECT_EQ(create("aux.txt"), "ERR:项目名称不能使用 Windows 保留名");
}

TEST_F(ProjectHome, FollowsUserDirsAndRefusesEscapes) {
  fs::create_directories(dir_ / ".config");
  fs::create_directories(dir_ / "文档");
  std::ofstream(dir_ / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n";
  EXPECT_EQ(*locate_documents_folder(), (dir_ / "文档").string());
  EXPECT_EQ(create("P"), (dir_ / "文档" / "Quelvarin 项目" / "P").string());

  // The projects folder as a file, then as a link out of the Documents folder.
  fs::remove_all(dir_ / "文档" / "Quelvarin 项目");
  std::ofstream(dir_ / "文档" / "Quelvarin 项目") << "x";
  EXPECT_EQ(create("P"), "ERR:" + (dir_ / "文档" / "Quelvarin 项目").string() + " 已存在且不是目录");
  fs::remove(dir_ / "文档" / "Quelvarin 项目");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "文档" / "Quelvarin 项目");
  EXPECT_EQ(create("P"), "ERR:拒绝在文档目录之外创建项目");
  // The escape is refused before any folder is made, which the empty link target confirms.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

  // Without HOME the lookup itself fails, so only the outer message prefix is matched.
  unsetenv("HOME");
  EXPECT_EQ(create("P").rfind("ERR:无法定位系统文档目录：", 0), 0u);
}

}  // namespace
}  // namespace qv
