/*
 * Helpers for the command-line entries: turning the given workspace folder into a canonical
 * absolute directory, and parsing a request that must be a single JSON object with no repeated
 * top-level key.
 */
#include "tools/files/entry_request.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/sys_error.h"

namespace qv {

Result<std::string> canonical_entry_workspace(const std::string& folder,
                                              const std::string& relative_message) {
  if (folder.empty() || folder.front() != '/') return fail(relative_message);
  // realpath with a null buffer allocates its result, which is freed once copied.
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return fail("工作区不可用：" + system_error_text(errno));
  std::string canonical(real);
  std::free(real);
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("工作区必须是目录");
  return canonical;
}

std::optional<Json> parse_request_object(const std::string& text) {
  std::set<std::string> seen;
  bool duplicate = false;
  Json parsed;
  try {
    parsed = Json::parse(
        text,
        [&](int depth, Json::parse_event_t event, Json& value) {
          // Only keys at depth 1, the top-level object's members, are tracked; repeated keys
          // inside nested values pass.
          if (depth == 1 && event == Json::parse_event_t::key &&
              !seen.insert(value.get<std::string>()).second)
            duplicate = true;
          return true;
        },
        true);
  } catch (...) {
    return std::nullopt;
  }
  if (duplicate || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace qv
