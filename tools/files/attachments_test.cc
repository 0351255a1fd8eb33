/*
 * Checks the attachment reader on real files in a scratch folder: classification and size caps at
 * their exact boundaries, the UTF-8 rule, non-regular and missing files, link and relative paths
 * answered as canonical targets, and workspace reads held inside the root. outcome folds each read
 * into one comparable string.
 */
#include "tools/files/attachments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/base64.h"
#include "platform/test_files.h"
#include "platform/test_support.h"
#include "workspace/workspace_state.h"

namespace qv {
namespace {

using testing::ScratchDir;
using testing::write_test_file;

// Success gives kind|mime|size|name; failure gives ERR: and the message.
std::string outcome(const Result<AttachmentContent>& r) {
  if (!r) return "ERR:" + r.error();
  return r->kind + "|" + r->mime + "|" + std::to_string(r->size) + "|" + r->name;
}

TEST(Attachments, ClassifiesCapsAndReads) {
  ScratchDir dir;
  // 10485760 bytes is exactly the 10 MiB image cap; over.png adds one byte past it.
  const std::string png10(10485760, 'p');
  write_test_file(dir / "Photo.JPG", "jpg");
  write_test_file(dir / "a.Jpeg", "jpg");
  write_test_file(dir / "a.jpe", "x");
  write_test_file(dir / "exact.png", png10);
  write_test_file(dir / "over.png", png10 + "p");
  write_test_file(dir / "voice.ogg", "OggS");
  // 2097152 is exactly the 2 MiB text cap, and over.md is one byte more.
  write_test_file(dir / "exact.txt", std::string(2097152, 't'));
  write_test_file(dir / "over.md", std::string(2097153, 't'));
  // A lone 0xff byte is not valid UTF-8.
  write_test_file(dir / "bad.txt", "ok\xff");
  // 11 << 20 is 11 MiB, above the 10 MiB document cap, so it fails on size before any extractor
  // runs.
  write_test_file(dir / "big.pdf", std::string(11u << 20, ' '));
  write_test_file(dir / "clip.mp4", "video");
  // Its only dot is the first character, so it has no extension.
  write_test_file(dir / ".png", "hidden");
  write_test_file(dir / "noext", "x");
  // A folder with a text extension fails the regular-file check.
  std::filesystem::create_directories(dir / "folder.txt");
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"Photo.JPG", "image|image/jpeg|3|Photo.JPG"},
      {"a.Jpeg", "image|image/jpeg|3|a.Jpeg"},
      {"a.jpe", "ERR:不支持该附件格式；当前支持图片、PDF、DOCX、XLSX、PPTX、文本、代码和常见配置文件"},
      {"exact.png", "image|image/png|10485760|exact.png"},
      {"over.png", "ERR:附件过大：图片 最大 10 MB"},
      {"voice.ogg", "audio|audio/ogg|4|voice.ogg"},
      {"exact.txt", "text|text/plain|2097152|exact.txt"},
      {"over.md", "ERR:附件过大：文本 最大 2 MB"},
      {"bad.txt", "ERR:文本附件必须使用 UTF-8 编码"},
      {"big.pdf", "ERR:附件过大：文档 最大 10 MB"},
      {"clip.mp4", "ERR:不支持该附件格式；当前支持图片、PDF、DOCX、XLSX、PPTX、文本、代码和常见配置文件"},
      {".png", "ERR:不支持该附件格式；当前支持图片、PDF、DOCX、XLSX、PPTX、文本、代码和常见配置文件"},
      {"noext", "ERR:不支持该附件格式；当前支持图片、PDF、DOCX、XLSX、PPTX、文本、代码和常见配置文件"},
      {"folder.txt", "ERR:附件必须是普通文件"},
      {"missing.png", "ERR:无法读取附件：No such file or directory"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(read_attachment_content((dir / c.path).string())), c.expected) << c.path;
}

TEST(Attachments, ContentPathsAndLinks) {
  ScratchDir dir;
  // Three BOM bytes plus the five of hello give size 8, and the BOM stays in the content.
  write_test_file(dir / "bom.txt", "\xef\xbb\xbfhello");
  write_test_file(dir / "real" / "pic.gif", "GIF89a");
  std::filesystem::create_symlink(dir / "real" / "pic.gif", dir / "link.png");

  auto text = read_attachment_content((dir / "bom.txt").string());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(to_compact(serialize_attachment(*text)),
            "{\"name\":\"bom.txt\",\"path\":\"" + (dir / "bom.txt").string() +
                "\",\"kind\":\"text\",\"mime\":\"text/plain\",\"size\":8,\"content\":\"\xef\xbb\xbfhello\"}");

  // A link is read as its target: the target's name, path and type (gif, not png).
  auto linked = read_attachment_content((dir / "link.png").string());
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->name, "pic.gif");
  EXPECT_EQ(linked->path, (dir / "real" / "pic.gif").string());
  EXPECT_EQ(linked->mime, "image/gif");
  EXPECT_EQ(linked->content, base64_encode("GIF89a"));

  // A relative path answers the canonical absolute one.
  std::filesystem::path old = std::filesystem::current_path();
  // The old folder is restored before the assertion, which would otherwise return with the process
  // still in another folder.
  std::filesystem::current_path(dir / "real");
  auto relative = read_attachment_content("./../real/pic.gif");
  std::filesystem::current_path(old);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->path, (dir / "real" / "pic.gif").string());
}

TEST(Attachments, WorkspaceAttachmentStaysInside) {
  ScratchDir dir;
  write_test_file(dir / "ws" / "notes.md", "# notes");
  write_test_file(dir / "outside.md", "secret");
  // A link inside the workspace that points out of it must be refused just like a ../ path.
  std::filesystem::create_symlink(dir / "outside.md", dir / "ws" / "escape.md");
  std::string root = (dir / "ws").string();
  WorkspaceState state(root);
  ASSERT_TRUE(state.authorize(root));
  EXPECT_EQ(outcome(read_workspace_attachment(state, root, "notes.md")), "text|text/plain|7|notes.md");
  EXPECT_EQ(outcome(read_workspace_attachment(state, "", "../outside.md")), "ERR:拒绝访问工作区外的路径");
  EXPECT_EQ(outcome(read_workspace_attachment(state, root, "escape.md")), "ERR:拒绝访问工作区外的路径");
  // Only the prefix is compared, since the rest of the message is system text.
  EXPECT_EQ(outcome(read_workspace_attachment(state, (dir / "elsewhere").string(), "notes.md"))
                .rfind("ERR:无法打开任务工作区：", 0),
            0u);
  // "." names the root itself, a folder, so it fails the regular-file check.
  EXPECT_EQ(outcome(read_workspace_attachment(state, root, ".")), "ERR:附件必须是普通文件");
}

}  // namespace
}  // namespace qv
