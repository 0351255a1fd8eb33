/*
 * Reads text beneath a workspace root, keeping only the first max_chars scalar values of a file.
 * It rejects a kept part that is not valid UTF-8, and passes failures up as the system's error
 * text.
 */
#include "workspace/bounded_text.h"

#include <cerrno>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/safe_open.h"
#include "workspace/canonical_path.h"

namespace qv {

Result<std::string> read_utf8_prefix(int fd, size_t max_chars) {
  // One scalar value takes at most four bytes.
  auto bytes = read_all_fd(fd, max_chars * 4);
  // A read failure is returned as it is.
  if (!bytes) return bytes;
  std::string_view kept = utf8_prefix(*bytes, max_chars);
  if (!utf8_is_valid(kept)) return fail(kNotUtf8Text);
  return std::string(kept);
}

Result<std::string> read_text_beneath(const std::string& root, const std::string& path,
                                      size_t max_chars) {
  auto rel = path_relative_to(root, path);
  // A path outside the root fails with the EXDEV error text.
  if (!rel) return fail(system_error_text(EXDEV));
  auto dir = open_root_dir(root);
  if (!dir.ok()) return fail(dir.error_text());
  // An empty relative path means the root itself, which is opened as ".".
  auto file = open_file_for_read(dir.fd.get(), rel->empty() ? "." : *rel);
  if (!file.ok()) return fail(file.error_text());
  return read_utf8_prefix(file.fd.get(), max_chars);
}

}  // namespace qv
