#include "tools/router/tool_output_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "common/utf8.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr size_t kIdLength = 36;

bool valid_id(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// Opens the store folder without following a link in its place, creating it when absent.
Result<UniqueFd> open_store_folder(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("无法创建输出目录");
  fs::path dir = root / kToolOutputFolder;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("无法创建输出目录");
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("无法创建输出目录");
  return fd;
}

std::string file_name(std::string_view id) { return std::string(id) + ".json"; }

// Moves the finished temporary file to its name unless that name exists. rename(2)
// with RENAME_NOREPLACE where the file system has it, a hard link otherwise; both
// refuse an existing target, so a stored output is never replaced.
bool publish_new(int dirfd, const std::string& temp, const std::string& name) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  if (::linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) != 0) return false;
  ::unlinkat(dirfd, temp.c_str(), 0);
  return true;
}

std::string temp_name(std::string_view id) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + std::string(id) + ".json." + suffix + ".tmp";
}

struct StoreFile {
  UniqueFd dir;
  fs::path path;
};

Result<StoreFile> prepare(const fs::path& root, std::string_view id) {
  if (!valid_id(id)) return fail("输出引用无效");
  auto dir = open_store_folder(root);
  if (!dir) return std::move(dir).take_error();
  return StoreFile{std::move(*dir), root / kToolOutputFolder / file_name(id)};
}

}  // namespace

Result<fs::path> tool_output_path(const fs::path& root, std::string_view id) {
  auto file = prepare(root, id);
  if (!file) return std::move(file).take_error();
  return file->path;
}

Result<std::string> store_tool_output(const fs::path& root, std::string_view id, std::string_view content) {
  if (content.size() > kToolOutputMaxBytes) return fail("工具输出超过 8 MiB 存储上限");
  auto file = prepare(root, id);
  if (!file) return std::move(file).take_error();
  // A file that cannot be decoded could never be read back; refuse it now.
  if (!utf8_is_valid(content)) return fail("工具输出写入失败");
  const int dirfd = file->dir.get();
  const std::string name = file_name(id);
  // The content goes to a temporary name first, so a reader or a crash never sees a
  // partial output under the real name.
  const std::string temp = temp_name(id);
  UniqueFd fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("工具输出写入失败");
  bool written = write_all_fd(fd.get(), content) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || !publish_new(dirfd, temp, name)) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return fail("工具输出写入失败");
  }
  // The entry is complete on disk; a failed folder flush does not make it unreadable.
  (void)::fsync(dirfd);
  return file->path.string();
}

Result<ToolOutputPage> read_stored_tool_output(const fs::path& root, std::string_view id, size_t offset) {
  auto path = tool_output_path(root, id);
  if (!path) return std::move(path).take_error();
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return fail("工具输出不存在");
  if (!S_ISREG(st.st_mode)) return fail("工具输出读取失败");
  if (static_cast<unsigned long long>(st.st_size) > kToolOutputMaxBytes) return fail("工具输出过大");
  auto data = read_all_fd(fd.get(), kToolOutputMaxBytes + 1);
  if (!data) return fail("工具输出读取失败");
  if (data->size() > kToolOutputMaxBytes) return fail("工具输出过大");
  if (!utf8_is_valid(*data)) return fail("工具输出读取失败");
  ToolOutputPage page;
  page.total_chars = utf8_count(*data);
  if (offset > page.total_chars) return fail("输出偏移超出范围");
  std::string_view rest = std::string_view(*data).substr(utf8_prefix(*data, offset).size());
  page.text = std::string(utf8_prefix(rest, kToolOutputPageChars));
  page.offset = offset;
  size_t end = offset + utf8_count(page.text);
  if (end < page.total_chars) page.next_offset = end;
  return page;
}

Json tool_output_page_to_json(const ToolOutputPage& page) {
  Json out = Json::object();
  out["text"] = page.text;
  out["offset"] = page.offset;
  out["next_offset"] = page.next_offset ? Json(*page.next_offset) : Json(nullptr);
  out["total_chars"] = page.total_chars;
  return out;
}

}  // namespace qv
