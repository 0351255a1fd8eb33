/*
 * Checks the session-file functions against tables of inputs. Each row expects "ok", the read text
 * prefixed with "text:", or one exact error message, so both the wording and the order in which
 * the checks run are pinned down. Other tests cover the inclusive size cap, a replacement that
 * keeps the mode and writes through links, and the commands' desktop-only gate.
 */
#include "sessions/session_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/command_registry.h"
#include "platform/files.h"
#include "platform/test_support.h"
#include "sessions/commands.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Folds a status or result into one comparable string. Read text carries the "text:" prefix, so it
// can never be mistaken for an error message.
std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error(); }
std::string outcome(const Result<std::string>& r) { return r.ok() ? "text:" + *r : r.error(); }

// The smallest portable file the export accepts: a string format and the integer version 1.
const std::string kPortable = R"({"format":"quelvarin-session","version":1,"session":{}})";

TEST(SessionFiles, ExportChecksRunInOrder) {
  testing::ScratchDir dir;
  const std::string abs = (dir / "chat.md").string();
  struct Case {
    bool portable;
    std::string path;
    std::string content;
    std::string expected;
  };
  // One byte past the cap, so the size check rejects it before any write is tried.
  const std::string big(kSessionFileMaxBytes + 1, 'x');
  // The rows show the order of the checks. A relative "chat.txt" fails the absolute-path check
  // before its wrong extension is looked at. A file named just "md" has no dot, so it has no
  // extension.
  const Case cases[] = {
      {false, abs, "# hi", "ok"},
      {false, (dir / "chat.MD").string(), "# hi", "ok"},
      {false, "chat.md", "# hi", "导出路径必须是绝对路径"},
      {false, "chat.txt", "# hi", "导出路径必须是绝对路径"},
      {false, (dir / "chat.markdown").string(), "# hi", "会话只能导出为 Markdown (.md) 文件"},
      {false, (dir / "md").string(), "# hi", "会话只能导出为 Markdown (.md) 文件"},
      {false, abs, big, "会话导出内容超过 8 MB 安全上限"},
      {false, (dir / "missing/chat.md").string(), "x", "写入会话导出失败: No such file or directory"},
      {true, (dir / "a.quelvarin-session.json").string(), kPortable, "ok"},
      {true, (dir / "B.QUELVARIN-SESSION.JSON").string(), kPortable, "ok"},
      {true, "a.quelvarin-session.json", kPortable, "导出路径必须是绝对路径"},
      {true, (dir / "a.json").string(), kPortable, "结构化会话必须使用 .quelvarin-session.json 扩展名"},
      {true, (dir / "a.quelvarin-session.json").string(), big, "结构化会话超过 8 MB 安全上限"},
      {true, (dir / "a.quelvarin-session.json").string(), "{", "结构化会话不是有效 JSON"},
      {true, (dir / "a.quelvarin-session.json").string(), "[1]", "不支持的 Quelvarin 会话格式或版本"},
      {true, (dir / "a.quelvarin-session.json").string(), R"({"format":"quelvarin-session","version":2})",
       "不支持的 Quelvarin 会话格式或版本"},
      {true, (dir / "a.quelvarin-session.json").string(), R"({"format":"quelvarin-session","version":"1"})",
       "不支持的 Quelvarin 会话格式或版本"},
      {true, (dir / "a.quelvarin-session.json").string(), R"({"format":"quelvarin-session","version":1.0})",
       "不支持的 Quelvarin 会话格式或版本"},
      {true, (dir / "a.quelvarin-session.json").string(), R"({"format":"Quelvarin-Session","version":1})",
       "不支持的 Quelvarin 会话格式或版本"},
      {true, (dir / "a.quelvarin-session.json").string(), R"({"version":1})", "不支持的 Quelvarin 会话格式或版本"},
  };
  for (const auto& c : cases) {
    Status s = c.portable ? export_session_portable(c.path, c.content) : export_session_markdown(c.path, c.content);
    EXPECT_EQ(outcome(s), c.expected) << c.path;
  }
  // The upper-case names were accepted, so the files exist under those exact names with the
  // content unchanged.
  EXPECT_EQ(*read_file(dir / "chat.MD"), "# hi");
  EXPECT_EQ(*read_file(dir / "B.QUELVARIN-SESSION.JSON"), kPortable);
}

// Content of exactly kSessionFileMaxBytes passes both the export check and the read check, since
// each refuses only sizes above the cap.
TEST(SessionFiles, ExportOfExactlyTheCapIsWrittenAndReadBack) {
  testing::ScratchDir dir;
  const std::string path = (dir / "cap.md").string();
  std::string content(kSessionFileMaxBytes, 'a');
  ASSERT_EQ(outcome(export_session_markdown(path, content)), "ok");
  auto text = read_session_file(path);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->size(), kSessionFileMaxBytes);
}

TEST(SessionFiles, ReplacingKeepsTheModeWritesThroughLinksAndLeavesNoTemporaries) {
  testing::ScratchDir dir;
  const fs::path real = dir / "real.md";
  ASSERT_TRUE(write_file_atomic(real, "old", 0640).ok());
  // chmod pins the bits at 0640 whatever the umask did, so the later check proves the replacement
  // kept them.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real, dir / "link.md");
  // Exporting through the link writes the file it resolves to. The link stays a link, and real.md
  // gets the new text with its old mode.
  ASSERT_EQ(outcome(export_session_markdown((dir / "link.md").string(), "new")), "ok");
  EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
  EXPECT_EQ(*read_file(real), "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A folder in the target's place is refused and stays a folder.
  fs::create_directory(dir / "folder.md");
  // The replace step cannot put a file over the directory. Its error keeps only the system's text,
  // with the file-name prefix removed.
  EXPECT_EQ(outcome(export_session_markdown((dir / "folder.md").string(), "x")),
            "写入会话导出失败: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "folder.md"));
  // Only the entries the test made remain, so no replacement left a temporary file beside its
  // target.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder.md", "link.md", "real.md"}));
}

TEST(SessionFiles, ReadChecksRunInOrder) {
  testing::ScratchDir dir;
  auto put = [&](const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file_atomic(dir / name, bytes).ok());
    return (dir / name).string();
  };
  const std::string md = put("a.md", "# 会话\n");
  const std::string nul_md = put("nul.md", std::string("a\0b", 3));
  // A UTF-16 byte-order mark with wide characters: not UTF-8, and it also holds NUL bytes. Its
  // expected message proves the UTF-8 check runs before the NUL check.
  const std::string utf16 = put("wide.md", std::string("\xff\xfe#\0a\0", 6));
  const std::string portable = put("p.quelvarin-session.json", kPortable);
  const std::string nul_portable = put("n.quelvarin-session.json", std::string("{\0}", 3));
  // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte.
  const std::string bad_portable = put("u.quelvarin-session.json", "\xc3(");
  const std::string big = put("big.md", std::string(kSessionFileMaxBytes + 1, 'x'));
  const std::string big_portable = put("big.quelvarin-session.json", std::string(kSessionFileMaxBytes + 1, 'x'));
  fs::create_directory(dir / "x.quelvarin-session.json");
  fs::create_directory(dir / "folder.md");
  // The FIFOs show that non-regular files are refused by the stat check before any open is tried.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.quelvarin-session.json").c_str(), 0600), 0);
  struct Case {
    bool any_kind;
    std::string path;
    std::string expected;
  };
  // read_session_file judges the kind first. A relative "notes.txt" fails on its kind, while
  // "rel.md" is handed to the Markdown reader and fails there as relative. The portable reader
  // uses one message for a non-regular file and for an oversized one, but a missing file keeps the
  // system's text.
  const Case cases[] = {
      {false, md, "text:# 会话\n"},
      {true, md, "text:# 会话\n"},
      {false, "a.md", "导入路径必须是绝对路径"},
      {false, "notes.txt", "导入路径必须是绝对路径"},
      {false, portable, "只能导入 Markdown (.md) 会话文件"},
      {false, (dir / "gone.md").string(), "读取会话文件失败: No such file or directory"},
      {false, (dir / "folder.md").string(), "请选择一个 Markdown 会话文件"},
      {false, (dir / "pipe.md").string(), "请选择一个 Markdown 会话文件"},
      {false, big, "会话导入文件超过 8 MB 安全上限"},
      {false, utf16, "会话文件必须使用 UTF-8 编码"},
      {false, nul_md, "会话文件包含不支持的二进制内容"},
      {true, nul_md, "会话文件包含不支持的二进制内容"},
      {true, "notes.txt", "只能导入 Markdown 或 .quelvarin-session.json 会话文件"},
      {true, (dir / "notes.txt").string(), "只能导入 Markdown 或 .quelvarin-session.json 会话文件"},
      {true, "rel.md", "导入路径必须是绝对路径"},
      {true, "p.quelvarin-session.json", "导入路径必须是绝对路径"},
      {true, portable, "text:" + kPortable},
      {true, nul_portable, "text:" + std::string("{\0}", 3)},
      {true, bad_portable, "会话文件必须使用 UTF-8 编码"},
      {true, (dir / "x.quelvarin-session.json").string(), "结构化会话文件无效或超过 8 MB 安全上限"},
      {true, (dir / "pipe.quelvarin-session.json").string(), "结构化会话文件无效或超过 8 MB 安全上限"},
      {true, big_portable, "结构化会话文件无效或超过 8 MB 安全上限"},
      {true, (dir / "gone.quelvarin-session.json").string(), "读取会话文件失败: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = c.any_kind ? read_session_file(c.path) : read_session_markdown_file(c.path);
    EXPECT_EQ(outcome(r), c.expected) << c.path;
  }
}

// The context left at its defaults is not a desktop caller. Every command must answer it with the
// not-offered text, even when both arguments are present.
TEST(SessionFiles, CommandsServeTheDesktopOnly) {
  testing::ScratchDir dir;
  CommandRegistry registry;
  register_session_commands(registry);
  CommandContext desktop;
  desktop.caller = CallerKind::kDesktop;
  desktop.window = "main";
  CommandContext script;
  const std::string path = (dir / "c.md").string();
  auto wrote = registry.call("export_session_markdown", Json{{"path", path}, {"content", "# x"}}, desktop);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(wrote->is_null());
  auto read = registry.call("read_session_markdown", Json{{"path", path}}, desktop);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, Json("# x"));
  // With the caller check passed, the missing content is reported by the argument check's own
  // message.
  auto missing = registry.call("export_session_portable", Json{{"path", path}}, desktop);
  EXPECT_EQ(missing.error(), "命令参数 content 必须是字符串");
  for (const char* name : {"export_session_markdown", "export_session_portable", "read_session_markdown",
                           "read_session_file"}) {
    auto r = registry.call(name, Json{{"path", path}, {"content", "x"}}, script);
    EXPECT_EQ(r.error(), "原生运行时尚未接入该命令") << name;
  }
}

}  // namespace
}  // namespace qv
