/*
 * Picks the per-user data folder from the environment and appends the application identifier.
 */
#include "platform/data_dir.h"

#include <cstdlib>
#include <string>

namespace qv {

Result<std::filesystem::path> cli_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // The XDG rule: an empty XDG_DATA_HOME counts as unset.
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home) return fail("无法解析应用本地数据目录");
    // An empty or relative HOME is rejected. For example, HOME=/home/u with XDG unset yields
    // /home/u/.local/share followed by the identifier.
    if (!*home || home[0] != '/') return fail("应用本地数据目录必须是绝对路径");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  if (!base.is_absolute()) return fail("应用本地数据目录必须是绝对路径");
  return base / kAppIdentifier;
}

}  // namespace qv
