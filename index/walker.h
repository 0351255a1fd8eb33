// The source walker every workspace walk uses (content search, file search, the index,
// isolation copies): depth-first over one base folder in the file system's listing
// order, hidden entries included, links reported but never followed, no depth limit.
// It honours `.gitignore` and `.ignore` files (in the walked folders and in the base
// folder's parents), the repository's `info/exclude` and the user's global git
// excludes, with or without a git repository, and prunes ignored folders and folders
// named in the caller's skip list before entering them. The base folder is yielded
// first and is never filtered.
// Owned by the code index. A walk keeps its state on the calling thread; any number of
// walks may run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class WalkEntryKind { kFile, kDir, kSymlink, kOther };

struct WalkEntry {
  std::string path;      // the full path as walked
  std::string_view rel;  // relative to the base folder, "/"-separated; empty for the base
  std::string_view name; // the last component
  WalkEntryKind kind = WalkEntryKind::kOther;
  size_t depth = 0;      // 0 for the base folder
  int parent_fd = -1;    // the open folder holding the entry (-1 for the base)
};

struct WalkOptions {
  // Entries below the base whose relative path has a component equal to one of these
  // (exactly, case-sensitively) are dropped, folders without being entered.
  std::vector<std::string> skip_names;
  bool honour_ignore_files = true;
  // Drops symbolic links from what the visitor sees.
  bool drop_links = false;
  // When set (an absolute path below or at the base), the walk enters only the folders
  // on the way to it and below it, and yields only the entries below it (and the base).
  std::string only_below;
};

// A visitor sees each entry, or a walk error (entry null, `error` the message). It
// answers false to stop the walk.
using WalkVisitor = std::function<bool(const WalkEntry* entry, const std::string* error)>;

void walk_directory(const std::string& base, const WalkOptions& options,
                    const WalkVisitor& visit);

// The skip names of the index walker.
const std::vector<std::string>& index_skip_names();

// `build_workspace_walker` in its callback form: the index skip names, links dropped.
void walk_workspace(const std::string& base, const WalkVisitor& visit);

// True when a component of `path` relative to `base` (the whole path when it is not
// below base) is one of the index skip names.
bool is_skipped_dir_path(std::string_view path, std::string_view base);

// The shared list of text extensions (lower case, without the dot).
const std::vector<std::string>& text_extensions();
bool is_text_extension(std::string_view extension);

}  // namespace qv
