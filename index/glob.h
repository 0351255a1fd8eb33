// Glob patterns with git's wildmatch syntax ("*", "?", "[...]", "**" between slashes),
// translated once into RE2 expressions so that matching is linear in the path length
// whatever the pattern. `GlobSet` matches many patterns in one pass and tells which of
// them matched; the ignore rules are built on it.
// Owned by the code index. Immutable after construction; safe to share across threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace qv {

// The RE2 expression (without anchors) of one glob. "*" and "?" never match "/";
// "**/" at the start matches any leading folders, "/**" at the end everything below,
// "/**/" zero or more folders; any other "**" is a plain "*". Fails with a message for
// an unterminated character class only when it cannot be read as a literal.
std::string glob_to_regex(std::string_view glob);

class GlobSet {
 public:
  GlobSet();
  ~GlobSet();
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;

  // Builds the set; every glob must match the whole text it is tested against.
  static Result<GlobSet> build(const std::vector<std::string>& globs);

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Indices of the globs that match `text`, ascending.
  std::vector<int> matches(std::string_view text) const;
  bool is_match(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t size_ = 0;
};

}  // namespace qv
