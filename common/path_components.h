// The names of a "/"-separated path, with empty components (doubled or trailing
// separators) dropped; "." and ".." are kept for the caller to interpret. Pure; the
// views point into `path`.
#pragma once

#include <string_view>
#include <vector>

namespace qv {

inline std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace qv
