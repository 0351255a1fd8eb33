// `replace_text` and `write_binary_file`: the two file tools that change files through
// a temporary file and an atomic rename, so a failure never leaves a torn file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/safe_open.h"
#include "refactor/text_edit.h"
#include "tools/files/fs_tools.h"
#include "tools/files/guarded_io.h"
#include "workspace/path_guard.h"

namespace qv {

// Reads the whole target through a descriptor anchored at the workspace root, substitutes the text
// in memory, then commits the result into the file's own folder; the answer's data is the number
// of replacements made.
Json replace_text(const WorkspaceState& state, const OptionalPath& workspace,
                  const std::string& path, const std::string& old_text,
                  const std::string& new_text, bool replace_all) {
  // Checked before any path work, so even a missing file answers this message.
  if (old_text.empty()) return fs_failure("old_text 不能为空");
  auto resolved = resolve_workspace_file(state, workspace, path);
  if (!resolved) return fs_failure(resolved.error());
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  // A display copy of the path used only in messages; the resolved path itself is what gets
  // opened.
  const std::string shown = utf8_repair(*resolved);
  auto read_failed = [&](const std::string& why) {
    return fs_failure("无法读取 " + shown + ": " + why);
  };
  auto anchored = files::anchor(*root, *resolved);
  if (!anchored) return read_failed(anchored.error());
  auto opened = open_file_for_read(anchored->root.get(), anchored->rel);
  if (!opened.ok()) return read_failed(opened.error_text());
  // Reading one byte past the cap is what tells an oversized file apart from one exactly at the
  // cap: a file of 8 MiB plus one byte yields the longer read and is refused on the next line.
  auto text = read_all_fd(opened.fd.get(), kMaxTextEditBytes + 1);
  if (!text) return read_failed(text.error());
  if (text->size() > kMaxTextEditBytes) return fs_failure("文件超过 8 MiB 编辑上限");
  if (!utf8_is_valid(*text)) return read_failed("文件不是有效 UTF-8 文本");
  // The read descriptor is closed once the text is in memory; nothing below reads from it again.
  opened.fd.reset();
  // Match-count rules, such as refusing several matches without replace_all, come from
  // replace_exact_text, and its message is passed on unchanged.
  auto replaced = replace_exact_text(*text, old_text, new_text, replace_all);
  if (!replaced) return fs_failure(replaced.error());
  // The folder is opened beneath the same anchored root, so the commit lands beside the file that
  // was read.
  auto [parent, name] = files::split_rel(anchored->rel);
  auto dir = open_dir_beneath(anchored->root.get(), parent);
  if (!dir.ok()) return fs_failure("无法写入 " + shown + ": " + dir.error_text());
  // Written beside the file and renamed over it: a failure part-way keeps the old text.
  auto committed = files::commit_file_at(dir.fd.get(), name, replaced->text, files::CommitMode::kReplace);
  if (!committed.ok)
    return fs_failure("无法写入 " + shown + ": " +
                      (committed.failure ? committed.failure->system_text : std::string()));
  return fs_success(static_cast<uint64_t>(replaced->replacements));
}

// The encoded length is checked before decoding so an oversized payload is never decoded. The
// decoded size is checked again because the character cap rounds up: a full cap of characters
// decodes to one byte over 32 MiB.
Result<std::string> decode_binary_content(std::string_view text) {
  const std::string too_large = "二进制内容过大，写入上限为32MiB";
  if (text.size() > kMaxBinaryBase64Chars) return fail(too_large);
  auto out = base64_decode_canonical(text);
  if (!out) return fail("二进制内容不是有效的标准base64，未写入文件");
  if (out->size() > kMaxBinaryBytes) return fail(too_large);
  return std::move(*out);
}

// The target path is resolved three times: before the parent folders are made, after that, and
// inside the commit. Any difference aborts the write. create_only selects a commit mode that does
// not replace an existing file.
Json commit_binary_file(const WorkspaceState& state, const OptionalPath& workspace,
                        const std::string& path, std::string_view content_base64,
                        bool create_only) {
  auto first = resolve_workspace_target_path(state, workspace, path);
  if (!first) return fs_failure(first.error());
  struct stat st;
  // For create_only, an existing target is refused before any decoding work.
  if (create_only && ::stat(first->c_str(), &st) == 0)
    return fs_failure("生成目标已存在，不覆盖已有文件");
  auto bytes = decode_binary_content(content_base64);
  if (!bytes) return fs_failure(bytes.error());
  if (::stat(first->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fs_failure("二进制写入目标必须是文件");
  auto root = resolve_task_workspace(state, workspace);
  if (!root) return fs_failure(root.error());
  auto anchored = files::anchor(*root, *first);
  if (!anchored) return fs_failure(anchored.error());
  // A relative path of "." names the workspace root itself, which has no parent folder to write
  // into.
  if (anchored->rel == ".") return fs_failure("目标文件缺少父目录");
  auto [parent, name] = files::split_rel(anchored->rel);
  // Missing parent folders are created beneath the anchored root.
  auto dir = make_dirs_beneath(anchored->root.get(), parent);
  if (!dir.ok()) return fs_failure("无法创建二进制文件父目录：" + dir.error_text());
  auto second = resolve_workspace_target_path(state, workspace, path);
  if (!second) return fs_failure(second.error());
  if (*second != *first) return fs_failure("写入期间目标路径变化，未提交文件");
  std::optional<std::string> recheck_failure;
  auto committed = files::commit_file_at(
      dir.fd.get(), name, *bytes,
      create_only ? files::CommitMode::kCreateOnly : files::CommitMode::kReplace,
      [&]() -> std::optional<std::string> {
        // The commit's check callback: it resolves the path a third time, and a message it returns
        // ends up in committed.vetoed instead of a written file.
        auto third = resolve_workspace_target_path(state, workspace, path);
        if (!third) return third.error();
        if (*third != *first) return std::string("提交前目标路径变化，未提交文件");
        return std::nullopt;
      });
  if (committed.vetoed) return fs_failure(*committed.vetoed);
  if (!committed.ok) {
    const std::string text = committed.failure ? committed.failure->system_text : std::string();
    // Failures at the kTemp stage answer the system text alone; other stages get a prefix, which
    // for create_only says no existing file was overwritten.
    if (committed.failure && committed.failure->stage == files::CommitFailure::kTemp)
      return fs_failure(text);
    return fs_failure(create_only ? "新增二进制文件提交失败（不会覆盖已有文件）：" + text
                                  : "二进制文件提交失败：" + text);
  }
  std::string hex = sha256_hex(*bytes);
  auto root_after = resolve_task_workspace(state, workspace);
  if (!root_after) return fs_failure(root_after.error());
  const std::string& r = *root_after;
  // The target must lie strictly below the root as resolved after the commit, with a '/' right
  // after the root's text unless the root is "/"; root "/ws" rejects "/wsx/a".
  if (first->size() <= r.size() || first->compare(0, r.size(), r) != 0 ||
      (r != "/" && (*first)[r.size()] != '/'))
    return fs_failure("写入目标不属于工作区");
  // Root "/ws" with target "/ws/a/b.png" gives "a/b.png"; root "/" with target "/a" gives "a".
  std::string rel = first->substr(r == "/" ? 1 : r.size() + 1);
  return fs_success(Json{{"path", utf8_repair(rel)},
                         {"bytes", static_cast<uint64_t>(bytes->size())},
                         {"sha256", hex},
                         {"fingerprint", "sha256:" + hex}});
}

}  // namespace qv
