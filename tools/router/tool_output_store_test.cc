/*
 * Tests the tool-output store directly and through its two registered commands. The direct tests
 * check the stored path and permissions, the absence of leftover temporary files, and paging by
 * Unicode characters rather than bytes. They also check write-once behaviour, id validation, the 8
 * MiB bound and UTF-8 checks, and the refusal of links and non-folders. The command fixture points
 * XDG_DATA_HOME at a scratch directory, so the store's root resolves there, and restores the
 * environment afterwards. The command tests cover argument checks in the order they run, the
 * desktop window restriction, and an unusable data directory.
 */
#include "tools/router/tool_output_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/utf8.h"
#include "platform/files.h"
#include "platform/test_support.h"
#include "tools/router/tool_output_commands.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A well-formed 36-character id used by most tests.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Returns only the permission bits. stat follows links, so this checks the target.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(ToolOutputStore, StoresOnceAndPagesByCharacters) {
  testing::ScratchDir dir;
  const fs::path root = dir / "data" / "com.quelvarin.dev";  // parents are created too
  // 24,000 one-byte, 999 two-byte and one four-byte character: 25,000 characters in 26,002 bytes,
  // so byte and character offsets differ.
  const std::string content = repeat("a", 24000) + repeat("é", 999) + "😀";  // 25,000 characters
  auto path = store_tool_output(root, kId, content);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (root / "tool-outputs" / (kId + ".json")).string());
  EXPECT_EQ(*read_file(*path), content);
  EXPECT_EQ(mode_of(root / "tool-outputs"), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  // Nothing but the output itself is left in the folder.
  size_t entries = 0;
  // Exactly one entry shows the temporary file was removed once the output was published.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "tool-outputs")) ++entries;
  EXPECT_EQ(entries, 1u);

  struct Case {
    size_t offset;
    size_t chars;
    std::optional<size_t> next;
  };
  // From 0 and from 12,000 a full page of 12,000 characters is returned with a next offset. From
  // 24,000 only 1,000 remain, so there is no next offset. An offset equal to the total gives an
  // empty page. 24,999 gives just the last character.
  for (const Case& c : {Case{0, 12000, 12000}, Case{12000, 12000, 24000}, Case{24000, 1000, std::nullopt},
                        Case{25000, 0, std::nullopt}, Case{24999, 1, std::nullopt}}) {
    auto page = read_stored_tool_output(root, kId, c.offset);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->offset, c.offset);
    EXPECT_EQ(page->total_chars, 25000u);
    EXPECT_EQ(utf8_count(page->text), c.chars) << c.offset;
    EXPECT_EQ(page->next_offset, c.next) << c.offset;
  }
  EXPECT_EQ(read_stored_tool_output(root, kId, 24999)->text, "😀");
  // An offset beyond the total character count is refused.
  EXPECT_EQ(read_stored_tool_output(root, kId, 25001).error(), "输出偏移超出范围");

  // An id is used once: a second store under it fails and keeps the first file.
  EXPECT_EQ(store_tool_output(root, kId, "other").error(), "工具输出写入失败");
  // The failed second store left the first file's content intact.
  EXPECT_EQ(*read_file(*path), content);
}

TEST(ToolOutputStore, RefusesBadIdsSizesAndFiles) {
  testing::ScratchDir dir;
  const fs::path root = dir.path();
  struct IdCase {
    std::string id;
    bool valid;
  };
  // Rows: one character short, one too long, a path-traversal string, upper-case hex (accepted), a
  // slash inside, and a non-hex letter.
  for (const IdCase& c : {IdCase{kId.substr(1), false}, IdCase{kId + "0", false},
                          IdCase{"../../../../../../../../../etc/passwd", false},
                          IdCase{"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
                          IdCase{"0f8fad5b/d9cb-469f-a165-70867728950e", false},
                          IdCase{"0f8fad5b-d9cb-469f-a165-70867728950g", false}}) {
    auto stored = store_tool_output(root, c.id, "x");
    EXPECT_EQ(stored.ok(), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_EQ(stored.error(), "输出引用无效");
      // Reading with a malformed id fails with the same message, before any file is opened.
      EXPECT_EQ(read_stored_tool_output(root, c.id, 0).error(), "输出引用无效");
    }
  }
  const std::string other = "11111111-2222-3333-4444-555555555555";
  // A well-formed id with no file behind it reports that the output does not exist.
  EXPECT_EQ(read_stored_tool_output(root, other, 0).error(), "工具输出不存在");

  // Exactly kToolOutputMaxBytes is accepted; one more byte is refused and leaves no file.
  EXPECT_TRUE(store_tool_output(root, other, std::string(kToolOutputMaxBytes, 'x')).ok());
  const std::string big = "22222222-2222-3333-4444-555555555555";
  EXPECT_EQ(store_tool_output(root, big, std::string(kToolOutputMaxBytes + 1, 'x')).error(),
            "工具输出超过 8 MiB 存储上限");
  EXPECT_FALSE(fs::exists(root / "tool-outputs" / (big + ".json")));
  // A lone invalid byte passes the size and id checks but fails the UTF-8 check, again leaving no
  // file.
  EXPECT_EQ(store_tool_output(root, big, "\xff").error(), "工具输出写入失败");
  EXPECT_FALSE(fs::exists(root / "tool-outputs" / (big + ".json")));

  // Files placed there by someone else: too large, not UTF-8, a link.
  const fs::path folder = root / "tool-outputs";
  // Written outside the store so that reading hits the size check.
  std::ofstream(folder / (big + ".json")) << std::string(kToolOutputMaxBytes + 1, 'x');
  EXPECT_EQ(read_stored_tool_output(root, big, 0).error(), "工具输出过大");
  const std::string bad = "33333333-2222-3333-4444-555555555555";
  // Ends on the first byte of a two-byte sequence, so it is not valid UTF-8.
  std::ofstream(folder / (bad + ".json")) << "ok\xc3";
  EXPECT_EQ(read_stored_tool_output(root, bad, 0).error(), "工具输出读取失败");
  const std::string link = "44444444-2222-3333-4444-555555555555";
  // A link to a valid stored output is still refused because it is opened without following links;
  // the failed open reports the output as missing.
  fs::create_symlink(folder / (other + ".json"), folder / (link + ".json"));
  EXPECT_EQ(read_stored_tool_output(root, link, 0).error(), "工具输出不存在");
}

// A plain file in the folder's place fails at the folder open. A link to a real directory is
// refused as well, and the directory stays empty, so nothing is written through the link.
TEST(ToolOutputStore, FolderThatIsNotAFolder) {
  testing::ScratchDir dir;
  std::ofstream(dir / "tool-outputs") << "x";
  EXPECT_EQ(store_tool_output(dir.path(), kId, "x").error(), "无法创建输出目录");
  testing::ScratchDir other;
  fs::create_directory(other / "elsewhere");
  fs::create_directory_symlink(other / "elsewhere", other / "tool-outputs");
  EXPECT_EQ(store_tool_output(other.path(), kId, "x").error(), "无法创建输出目录");
  EXPECT_TRUE(fs::is_empty(other / "elsewhere"));
}

// A missing next offset becomes JSON null; a present one becomes a number.
TEST(ToolOutputStore, PageJsonMembers) {
  ToolOutputPage page{"t", 3, std::nullopt, 4};
  EXPECT_EQ(tool_output_page_to_json(page), Json::parse(R"({"text":"t","offset":3,"next_offset":null,"total_chars":4})"));
  page.next_offset = 9;
  EXPECT_EQ(tool_output_page_to_json(page)["next_offset"], 9);
}

// XDG_DATA_HOME and HOME are saved before any change and restored in TearDown, because one test
// sets both to relative values.
class ToolOutputCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    const char* home = std::getenv("HOME");
    home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    register_tool_output_commands(registry_);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // A default context passes the window check, as the successful calls below show.
  Result<Json> call(const char* name, const Json& args, CommandContext ctx = {}) {
    return registry_.call(name, args, ctx);
  }
  testing::ScratchDir dir_;
  CommandRegistry registry_;
  std::optional<std::string> saved_;
  std::optional<std::string> home_;
};

TEST_F(ToolOutputCommands, PersistAndReadThroughTheRegistry) {
  // 150,000 ASCII characters, so a page of 12,000 characters is also 12,000 bytes.
  auto path = call("persist_tool_output", {{"id", kId}, {"content", repeat("x", 150000)}});
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->get<std::string>(), (dir_ / "com.quelvarin.dev/tool-outputs" / (kId + ".json")).string());
  auto page = call("read_tool_output", {{"id", kId}});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ((*page)["text"].get<std::string>().size(), 12000u);
  EXPECT_EQ((*page)["next_offset"], 12000);
  EXPECT_EQ((*page)["total_chars"], 150000);
  // A null offset is treated like an absent one and reads from 0.
  EXPECT_EQ((*call("read_tool_output", {{"id", kId}, {"offset", nullptr}}))["offset"], 0);
  // 144,000 plus the 6,000 remaining characters reaches the total of 150,000, so there is no next
  // page.
  EXPECT_EQ((*call("read_tool_output", {{"id", kId}, {"offset", 144000}}))["next_offset"], nullptr);

  struct Refusal {
    const char* command;
    Json args;
    const char* message;
  };
  // The offset is checked before the id, so `{"offset":"1"}` reports the offset. The id type is
  // checked before its format. persist checks id before content, and an array argument fails on
  // the id. 2.5, 5.0 and 1e3 parse as floating values and are refused.
  for (const Refusal& r : std::initializer_list<Refusal>{
           {"read_tool_output", Json::parse(R"({"id":"x","offset":-1})"), "offset 必须是非负整数"},
           {"read_tool_output", Json::parse(R"({"id":"x","offset":2.5})"), "offset 必须是非负整数"},
           {"read_tool_output", Json::parse(R"({"id":"x","offset":5.0})"), "offset 必须是非负整数"},
           {"read_tool_output", Json::parse(R"({"id":"x","offset":1e3})"), "offset 必须是非负整数"},
           {"read_tool_output", Json::parse(R"({"offset":"1"})"), "offset 必须是非负整数"},
           {"read_tool_output", Json::parse(R"({"offset":1})"), "命令参数 id 必须是字符串"},
           {"read_tool_output", Json::parse(R"({"id":"abc"})"), "输出引用无效"},
           {"persist_tool_output", Json::parse(R"({"content":"x"})"), "命令参数 id 必须是字符串"},
           {"persist_tool_output", Json::parse(R"({"id":"x","content":5})"), "命令参数 content 必须是字符串"},
           {"persist_tool_output", Json::parse(R"([1])"), "命令参数 id 必须是字符串"},
       }) {
    auto result = call(r.command, r.args);
    ASSERT_FALSE(result.ok()) << r.args.dump();
    EXPECT_EQ(result.error(), r.message) << r.args.dump();
  }
}

// A desktop window other than "main" is refused by both commands before their arguments are looked
// at.
TEST_F(ToolOutputCommands, DesktopAcceptsOnlyTheMainWindow) {
  CommandContext companion;
  companion.caller = CallerKind::kDesktop;
  companion.window = "companion";
  for (const char* name : {"read_tool_output", "persist_tool_output"}) {
    auto result = call(name, {{"id", kId}, {"content", "x"}}, companion);
    EXPECT_EQ(result.error(), "当前窗口无权读取工具输出") << name;
  }
  CommandContext main = companion;
  main.window = "main";
  EXPECT_TRUE(call("persist_tool_output", {{"id", kId}, {"content", "x"}}, main).ok());

  ::setenv("XDG_DATA_HOME", "relative/dir", 1);
  ::setenv("HOME", "relative", 1);
  // With relative XDG_DATA_HOME and HOME, no data directory is found, and the read fails before
  // touching any file.
  EXPECT_EQ(call("read_tool_output", {{"id", kId}}, main).error(), "输出目录不可用");
}

}  // namespace
}  // namespace qv
