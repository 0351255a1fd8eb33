// Canonical paths of the workspace subsystem: the absolute path with every link resolved
// (realpath), the one form in which workspace roots and authorized folders are stored and
// compared. Names compare exactly, component by component. Pure functions apart from the
// file-system look-up in canonicalize_path; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

// realpath(3) of `path`. The failure message is the system's error text alone; callers
// put their own words in front of it.
Result<std::string> canonicalize_path(const std::string& path);

// True when `path` lies within `root` (equal counts): the components of `root` are a
// leading part of those of `path`. Purely textual; "/work-old" does not lie within "/work".
bool path_lies_within(std::string_view path, std::string_view root);

// The components of `path` after those of `root` joined by "/" ("" for the root itself),
// or nullopt when `path` does not lie within `root`.
std::optional<std::string> path_relative_to(std::string_view root, std::string_view path);

// `base` joined with `rel` by one "/" (no doubled separator after a root of "/").
std::string join_path(std::string_view base, std::string_view rel);

}  // namespace qv
