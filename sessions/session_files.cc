#include "sessions/session_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/json.h"
#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace qv {

namespace {

constexpr std::string_view kPortableSuffix = ".quelvarin-session.json";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view file_name_of(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// What the target of an export is: a link is written through to the file it names, so
// replacing the content never turns the user's link into a plain file.
std::string write_target(std::string_view path) {
  std::string text(path);
  struct stat st {};
  if (::lstat(text.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(text.c_str(), resolved) != nullptr) return resolved;
  }
  return text;
}

// Replaces the file atomically. An existing file keeps its permission bits; a new one
// gets the ordinary creation mode under the process's umask. The failure is the
// system's own text for `errno`.
Result<void> replace_file(std::string_view path, std::string_view content) {
  std::filesystem::path target(write_target(path));
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = "/";
  std::string name = target.filename().string();
  mode_t mode = 0666;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(system_error_text(errno));
  if (name.empty() || name == "." || name == "..") return fail(system_error_text(EISDIR));
  auto written = write_file_atomic_at(dir.get(), name, content, mode);
  if (written.ok()) return {};
  // The helper names the file before the system's text; the messages here carry the
  // system's text alone.
  std::string message = written.error();
  const std::string prefix = name + "：";
  if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
  return fail(message);
}

struct ReadMessages {
  std::string_view not_regular;
  std::string_view too_large;
};

// Reads a whole regular file of at most kSessionFileMaxBytes. Only a regular file is
// opened for reading: a folder, a pipe or a device is refused before anything could
// block on it or stream without end.
Result<std::string> read_whole_file(std::string_view path, const ReadMessages& messages) {
  std::string text(path);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return fail("读取会话文件失败: " + system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(messages.not_regular));
  if (static_cast<unsigned long long>(st.st_size) > kSessionFileMaxBytes) {
    return fail(std::string(messages.too_large));
  }
  UniqueFd fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail("读取会话文件失败: " + system_error_text(errno));
  // The path may have been swapped between the two looks; judge what was opened.
  if (::fstat(fd.get(), &st) != 0) return fail("读取会话文件失败: " + system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(messages.not_regular));
  auto bytes = read_all_fd(fd.get(), kSessionFileMaxBytes + 1);
  if (!bytes) return fail("读取会话文件失败: " + bytes.error());
  if (bytes->size() > kSessionFileMaxBytes) return fail(std::string(messages.too_large));
  return std::move(*bytes);
}

}  // namespace

bool is_session_file_name(std::string_view path) {
  std::string name = ascii_lower(file_name_of(path));
  return name.size() >= kPortableSuffix.size() &&
         name.compare(name.size() - kPortableSuffix.size(), kPortableSuffix.size(), kPortableSuffix) == 0;
}

bool has_markdown_extension(std::string_view path) {
  std::string_view name = file_name_of(path);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  return ascii_lower(name.substr(dot + 1)) == "md";
}

Result<std::string> session_text_from_bytes(std::string bytes) {
  if (!utf8_is_valid(bytes)) return fail("会话文件必须使用 UTF-8 编码");
  return bytes;
}

Status export_session_markdown(std::string_view path, std::string_view content) {
  if (!is_absolute(path)) return fail("导出路径必须是绝对路径");
  if (!has_markdown_extension(path)) return fail("会话只能导出为 Markdown (.md) 文件");
  if (content.size() > kSessionFileMaxBytes) return fail("会话导出内容超过 8 MB 安全上限");
  auto written = replace_file(path, content);
  if (!written) return fail("写入会话导出失败: " + written.error());
  return {};
}

Status export_session_portable(std::string_view path, std::string_view content) {
  if (!is_absolute(path)) return fail("导出路径必须是绝对路径");
  if (!is_session_file_name(path)) return fail("结构化会话必须使用 .quelvarin-session.json 扩展名");
  if (content.size() > kSessionFileMaxBytes) return fail("结构化会话超过 8 MB 安全上限");
  auto parsed = parse_json(content);
  if (!parsed) return fail("结构化会话不是有效 JSON");
  bool supported = false;
  if (parsed->is_object()) {
    auto format = parsed->find("format");
    auto version = parsed->find("version");
    // The version must be the integer 1 as written: 1.0 or "1" are other formats.
    supported = format != parsed->end() && format->is_string() &&
                format->get<std::string>() == "quelvarin-session" && version != parsed->end() &&
                version->is_number_integer() && version->get<long long>() == 1;
  }
  if (!supported) return fail("不支持的 Quelvarin 会话格式或版本");
  // The text goes to disk as received, never re-serialised.
  auto written = replace_file(path, content);
  if (!written) return fail("写入结构化会话失败: " + written.error());
  return {};
}

Result<std::string> read_session_markdown_file(std::string_view path) {
  if (!is_absolute(path)) return fail("导入路径必须是绝对路径");
  if (!has_markdown_extension(path)) return fail("只能导入 Markdown (.md) 会话文件");
  auto bytes = read_whole_file(path, {"请选择一个 Markdown 会话文件", "会话导入文件超过 8 MB 安全上限"});
  if (!bytes) return std::move(bytes).take_error();
  auto text = session_text_from_bytes(std::move(*bytes));
  if (!text) return std::move(text).take_error();
  if (text->find('\0') != std::string::npos) return fail("会话文件包含不支持的二进制内容");
  return std::move(*text);
}

Result<std::string> read_session_file(std::string_view path) {
  if (has_markdown_extension(path)) return read_session_markdown_file(path);
  if (!is_session_file_name(path)) return fail("只能导入 Markdown 或 .quelvarin-session.json 会话文件");
  if (!is_absolute(path)) return fail("导入路径必须是绝对路径");
  constexpr std::string_view kInvalid = "结构化会话文件无效或超过 8 MB 安全上限";
  auto bytes = read_whole_file(path, {kInvalid, kInvalid});
  if (!bytes) return std::move(bytes).take_error();
  // A NUL byte is left to the importer's JSON check.
  return session_text_from_bytes(std::move(*bytes));
}

}  // namespace qv
