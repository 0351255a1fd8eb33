// Ignore files with git's semantics: one `IgnoreFile` per `.gitignore`, `.ignore`,
// `info/exclude` or global excludes file, its patterns relative to the folder it
// applies to. Within one file the last matching pattern decides; a pattern may be
// negated ("!"), anchored (a slash at the start or in the middle), folder-only (a
// trailing slash) and may use "**". Which file outranks which is the walker's business.
// Owned by the code index. Immutable after parsing; safe to share across threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/glob.h"

namespace qv {

enum class IgnoreMatch { kNone, kIgnore, kWhitelist };

class IgnoreFile {
 public:
  // `dir` is the absolute folder the patterns are relative to, without a trailing
  // slash ("" stands for "/"). Lines that cannot be compiled are dropped, as git drops
  // patterns it cannot read.
  static IgnoreFile parse(std::string dir, std::string_view text);

  const std::string& dir() const { return dir_; }
  bool empty() const { return patterns_.empty(); }
  // `rel` is the entry's path relative to dir() ("/"-separated, no leading slash).
  IgnoreMatch match(std::string_view rel, bool is_dir) const;

 private:
  struct Pattern {
    bool negated = false;
    bool dir_only = false;
  };
  std::string dir_;
  std::vector<Pattern> patterns_;
  GlobSet set_;
};

// Reads an ignore file beneath an open folder (`name` relative to it; a link is not
// followed, as git does not follow a linked ignore file). None when it is missing or
// unreadable, or holds no pattern.
std::shared_ptr<const IgnoreFile> load_ignore_file_at(int dir_fd, const char* name,
                                                      const std::string& applies_to);
std::shared_ptr<const IgnoreFile> load_ignore_file(const std::string& path,
                                                   const std::string& applies_to);

// The user's global excludes file: core.excludesFile of the global git configuration
// ($XDG_CONFIG_HOME/git/config, ~/.gitconfig), else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore.
std::optional<std::string> global_excludes_path();

}  // namespace qv
