/*
 * Path helpers for the workspace. canonicalize_path wraps realpath, and the others are textual:
 * they split paths into slash-separated components, compare them one by one, and join a base with
 * a relative part.
 */
#include "workspace/canonical_path.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/sys_error.h"

namespace qv {

namespace {

// Splits on '/' and drops empty parts, so "/a//b/" gives {"a","b"}. "." and ".." stay as ordinary
// names. Using <= lets the last component end at size(), and i = j + 1 then passes the end.
std::vector<std::string_view> components(std::string_view path) {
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

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

Result<std::string> canonicalize_path(const std::string& path) {
  // An embedded NUL would cut c_str() short, so it is refused before realpath sees the string.
  if (path.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  if (path.empty()) return fail(system_error_text(ENOENT));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(system_error_text(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::optional<std::string> path_relative_to(std::string_view root, std::string_view path) {
  if (is_absolute(root) != is_absolute(path)) return std::nullopt;
  auto r = components(root);
  auto p = components(path);
  // For example, root "/w/x" and path "/w/x/y/z" give "y/z", while "/w" against root "/w/x" is too
  // short.
  if (p.size() < r.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return std::nullopt;
  }
  std::string rest;
  for (size_t i = r.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

bool path_lies_within(std::string_view path, std::string_view root) {
  return path_relative_to(root, path).has_value();
}

std::string join_path(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (rel.empty()) return out;
  // No extra slash after a base ending in '/', so base "/" and rel "a" give "/a". An empty base
  // returns rel unchanged.
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace qv
