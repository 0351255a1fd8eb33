// How the file tools reach a path the workspace guard has resolved: relative to an open
// descriptor of the workspace root, through the guarded opens, so a component swapped
// for a link after the check cannot lead outside the root. Also the one commit step of
// the file tools: a temporary file beside the target, flushed, then renamed over it.
// Internal to tools/files. Stateless; thread-safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fd.h"

namespace qv::files {

// The open root and the target's path beneath it ("." for the root itself).
struct Anchored {
  UniqueFd root;
  std::string rel;
};

// `resolved` must be `root` or lie below it (both canonical or lexically normal).
// Fails with the system text when the root cannot be opened.
Result<Anchored> anchor(const std::string& root, const std::string& resolved);

// Parent path and last component of a "/"-separated relative path ("." for no parent).
std::pair<std::string, std::string> split_rel(std::string_view rel);

// A name ".tmp" followed by six random letters and digits.
std::string temp_file_name();

enum class CommitMode { kReplace, kCreateOnly };

struct CommitFailure {
  enum Stage { kTemp, kRename } stage;
  std::string system_text;
};

// Writes `data` to a fresh temporary file in `dir_fd`, flushes it, and renames it onto
// `name` (atomically replacing, or refusing an existing target with kCreateOnly). An
// existing target's permission bits are kept. On any failure the temporary file is gone
// and the target untouched. `before_commit` (may be empty) runs after the flush and may
// veto the rename with a message.
struct CommitResult {
  bool ok = false;
  std::optional<CommitFailure> failure;
  std::optional<std::string> vetoed;
};
CommitResult commit_file_at(int dir_fd, const std::string& name, std::string_view data,
                            CommitMode mode,
                            const std::function<std::optional<std::string>()>& before_commit = {});

}  // namespace qv::files
