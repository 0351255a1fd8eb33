/*
 * Reads one file into an AttachmentContent. Either opener yields an OpenedAttachment: one
 * canonicalises a path and opens it while refusing a link swapped in later, the other applies the
 * workspace path guard and opens beneath the workspace root. read_attachment_content then checks
 * that the open file is regular, classifies its lower-cased extension and enforces that kind's
 * size cap. It fills content with extracted document text, UTF-8 text, or base64 of the bytes.
 */
#include "tools/files/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/base64.h"
#include "common/sys_error.h"
#include "common/utf8.h"
#include "index/walker.h"
#include "platform/files.h"
#include "platform/safe_open.h"
#include "tools/files/document_text.h"
#include "workspace/canonical_path.h"
#include "workspace/path_guard.h"

namespace qv {

namespace {

// Caps are divided by this for messages, so 10 * kMiB / kMiB shows 10.
constexpr uint64_t kMiB = 1048576;
constexpr const char kReadFailure[] = "无法读取附件：";
constexpr const char kUnsupported[] =
    "不支持该附件格式；当前支持图片、PDF、DOCX、XLSX、PPTX、文本、代码和常见配置文件";

using Extractor = Result<std::string> (*)(int fd);

// Handling for one extension; extract is set only on document rows, whose content is extracted
// text instead of the file's bytes.
struct Classification {
  const char* kind;
  const char* mime;
  uint64_t cap;
  const char* word;          // the kind in messages
  Extractor extract = nullptr;  // documents only
};

constexpr uint64_t kImageCap = 10 * kMiB, kAudioCap = 25 * kMiB, kTextCap = 2 * kMiB,
                   kDocumentCap = 10 * kMiB;

// Expects a lower-cased extension. Rows are tried media first, then text extensions, then
// documents; anything else, such as jpe or mp4, answers nullopt.
std::optional<Classification> classify(const std::string& ext) {
  struct Row {
    const char* ext;
    Classification c;
  };
  static const Row kMedia[] = {
      {"png", {"image", "image/png", kImageCap, "图片"}},
      {"jpg", {"image", "image/jpeg", kImageCap, "图片"}},
      {"jpeg", {"image", "image/jpeg", kImageCap, "图片"}},
      {"gif", {"image", "image/gif", kImageCap, "图片"}},
      {"webp", {"image", "image/webp", kImageCap, "图片"}},
      {"mp3", {"audio", "audio/mpeg", kAudioCap, "音频"}},
      {"wav", {"audio", "audio/wav", kAudioCap, "音频"}},
      {"m4a", {"audio", "audio/mp4", kAudioCap, "音频"}},
      {"ogg", {"audio", "audio/ogg", kAudioCap, "音频"}},
  };
  static const Row kDocuments[] = {
      {"pdf", {"text", "application/pdf", kDocumentCap, "文档", &extract_pdf_text}},
      {"docx",
       {"text", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        kDocumentCap, "文档", &extract_docx_text}},
      {"xlsx",
       {"text", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        kDocumentCap, "文档", &extract_xlsx_text}},
      {"pptx",
       {"text", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
        kDocumentCap, "文档", &extract_pptx_text}},
  };
  for (const Row& row : kMedia)
    if (ext == row.ext) return row.c;
  // Plain text wins over the document rows for an extension on both lists.
  if (is_text_extension(ext)) return Classification{"text", "text/plain", kTextCap, "文本"};
  for (const Row& row : kDocuments)
    if (ext == row.ext) return row.c;
  return std::nullopt;
}

}  // namespace

// OrderedJson keeps insertion order, so the keys come out as name, path, kind, mime, size,
// content.
OrderedJson serialize_attachment(const AttachmentContent& a) {
  OrderedJson out = OrderedJson::object();
  out["name"] = a.name;
  out["path"] = a.path;
  out["kind"] = a.kind;
  out["mime"] = a.mime;
  out["size"] = a.size;
  out["content"] = a.content;
  return out;
}

std::optional<std::string> path_extension(const std::string& path) {
  std::string name = path_file_name(path);
  size_t dot = name.rfind('.');
  // ".png" has its only dot first and "noext" has none, so both answer nullopt; "a.tar.GZ" gives
  // "gz".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string path_file_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<OpenedAttachment> open_attachment_path(const std::string& path,
                                              const std::string& message_prefix) {
  // The C calls would read only up to the first NUL, so such a path is refused with the EINVAL
  // text.
  if (path.find('\0') != std::string::npos)
    return fail(message_prefix + system_error_text(EINVAL));
  // realpath resolves every link and relative part, so a link is read under its target's name and
  // extension; the allocated buffer is freed once copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return fail(message_prefix + system_error_text(errno));
  std::string canonical(real);
  std::free(real);
  // The canonical path holds no links; O_NOFOLLOW refuses one swapped in since.
  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // O_NONBLOCK keeps the open from waiting on a FIFO; read_attachment_content then rejects
  // anything that is not a regular file.
  if (!fd) return fail(message_prefix + system_error_text(errno));
  return OpenedAttachment{std::move(fd), std::move(canonical)};
}

Result<OpenedAttachment> open_workspace_attachment(const WorkspaceState& state,
                                                   const std::optional<std::string>& workspace_path,
                                                   const std::string& path,
                                                   const std::string& message_prefix) {
  auto root = resolve_task_workspace(state, workspace_path);
  if (!root) return fail(root.error());
  auto resolved = resolve_workspace_file(state, workspace_path, path);
  if (!resolved) return fail(resolved.error());
  std::optional<std::string> rel = path_relative_to(*root, *resolved);
  // nullopt here means the resolved file lies outside the root.
  if (!rel) return fail("拒绝访问工作区外的路径");
  SafeOpenResult root_fd = open_root_dir(*root);
  if (!root_fd.ok()) return fail(message_prefix + root_fd.error_text());
  // An empty relative path is the root itself, opened as "." and later rejected as not a regular
  // file.
  SafeOpenResult file = open_beneath(root_fd.fd.get(), rel->empty() ? "." : *rel,
                                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!file.ok()) return fail(message_prefix + file.error_text());
  return OpenedAttachment{std::move(file.fd), *resolved};
}

Result<AttachmentContent> read_attachment_content(const std::string& path) {
  auto opened = open_attachment_path(path, kReadFailure);
  if (!opened) return fail(opened.error());
  return read_attachment_content(std::move(*opened));
}

Result<AttachmentContent> read_attachment_content(OpenedAttachment file) {
  struct stat st;
  // The checks use fstat on the descriptor, so they describe the file actually opened, not
  // whatever the path names now.
  if (::fstat(file.fd.get(), &st) != 0)
    return fail("无法读取附件信息：" + system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("附件必须是普通文件");
  std::optional<std::string> ext = path_extension(file.path);
  if (!ext) return fail(kUnsupported);
  std::optional<Classification> row = classify(*ext);
  if (!row) return fail(kUnsupported);
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // For a png of 10485761 bytes, 10485761 > 10485760, so it fails with the image word and cap /
  // kMiB = 10.
  if (length > row->cap)
    return fail(std::string("附件过大：") + row->word + " 最大 " + std::to_string(row->cap / kMiB) +
                " MB");

  AttachmentContent out;
  out.name = utf8_repair(path_file_name(file.path));
  out.path = utf8_repair(file.path);
  out.kind = row->kind;
  out.mime = row->mime;
  // The extractor reads from the descriptor; size reports the file's stat length, not the length
  // of the extracted text.
  if (row->extract) {
    auto text = row->extract(file.fd.get());
    if (!text) return fail(text.error());
    out.content = std::move(*text);
    out.size = length;
    return out;
  }
  // Reading at most cap + 1 bytes lets the size check below catch a file that grew after fstat;
  // the descriptor is closed before encoding.
  auto bytes = read_all_fd(file.fd.get(), row->cap + 1);
  file.fd.reset();
  if (!bytes) return fail(kReadFailure + bytes.error());
  if (bytes->size() > row->cap) return fail("读取期间附件增大，超过大小上限");
  out.size = bytes->size();
  // Text is kept byte for byte, a leading BOM included, and only if it is valid UTF-8; images and
  // audio become base64.
  if (out.kind == std::string("text")) {
    if (!utf8_is_valid(*bytes)) return fail("文本附件必须使用 UTF-8 编码");
    out.content = std::move(*bytes);
  } else {
    out.content = base64_encode(*bytes);
  }
  return out;
}

Result<AttachmentContent> read_workspace_attachment(const WorkspaceState& state,
                                                    const std::string& workspace_path,
                                                    const std::string& path) {
  auto opened = open_workspace_attachment(state, workspace_path, path, kReadFailure);
  if (!opened) return fail(opened.error());
  return read_attachment_content(std::move(*opened));
}

}  // namespace qv
