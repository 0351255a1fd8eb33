/*
 * Turns an optional workspace argument into a canonical directory path. A blank or missing value
 * falls back to the current working directory, realpath resolves symlinks and relative parts, and
 * anything that is not a directory is refused.
 */
#include "app/cli_workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/sys_error.h"

namespace qv {

namespace {
bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}
}  // namespace

Result<std::string> resolve_cli_workspace(const std::optional<std::string>& value) {
  std::string path;
  if (value && !blank(*value)) {
    path = *value;
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail(system_error_text(errno));
    path = buf;
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return fail(with_system_error(path, errno));
  }
  struct stat st {};
  // stat runs on the resolved path, so a symlink to a folder passes, and a failed stat is also
  // reported as not a directory.
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string(resolved) + " 不是目录");
  }
  return std::string(resolved);
}

}  // namespace qv
