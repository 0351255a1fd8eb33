// Guarded opens: every file a native command reads or writes below a workspace is opened
// through here, relative to an open descriptor of the root folder, so that no component
// swapped for a link between a path check and the open can lead outside the root.
//
// Resolution follows links only while they stay beneath the root: a ".." or a relative
// link that would climb above it, an absolute link and a /proc "magic" link are refused
// (EXDEV or ELOOP). The kernel does this with openat2(RESOLVE_BENEATH|RESOLVE_NO_MAGICLINKS);
// where openat2 is missing the same rules are applied by a walk that opens one component
// at a time with O_NOFOLLOW and reads each link through the descriptor it opened.
// Thread-safe: functions keep no shared state beyond a cached "openat2 works" flag.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fd.h"

namespace qv {

// A descriptor, or the errno value that refused it.
struct SafeOpenResult {
  UniqueFd fd;
  int error = 0;

  bool ok() const { return fd.valid(); }
  // The system's text for `error`.
  std::string error_text() const;
};

// Opens a folder as the anchor of guarded opens (links in `path` itself are followed:
// the root is the canonical path a workspace check handed out).
SafeOpenResult open_root_dir(const std::string& path);

// The general form: `rel` is a path beneath `root_fd` ("/"-separated; "." and ".." are
// allowed while they stay beneath). `flags` are open(2) flags; O_CREAT creates only the
// last component. An empty `rel` is ENOENT; an absolute one is EXDEV.
SafeOpenResult open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0);

// An existing regular file for reading. Never blocks on a FIFO or a device: anything that
// is not a regular file is refused (EISDIR for a folder, EINVAL otherwise).
SafeOpenResult open_file_for_read(int root_fd, std::string_view rel);

// An existing folder, opened for listing (O_RDONLY|O_DIRECTORY).
SafeOpenResult open_dir_beneath(int root_fd, std::string_view rel);

struct WriteOpenOptions {
  bool create_parents = false;  // create missing folders on the way, each beneath the root
  bool exclusive = false;       // O_EXCL: fail when the file exists
  bool truncate = true;         // O_TRUNC an existing file
  mode_t mode = 0644;           // for a new file (umask applies)
};

// A regular file for writing, created when missing. A last component that is a link is
// refused (ELOOP), so a write never lands on a link's target, inside the root or not.
SafeOpenResult open_file_for_write(int root_fd, std::string_view rel,
                                   const WriteOpenOptions& options = {});

// Creates the folders of `rel` that are missing (like mkdir -p), each beneath the root,
// and answers the innermost one opened O_RDONLY|O_DIRECTORY.
SafeOpenResult make_dirs_beneath(int root_fd, std::string_view rel, mode_t mode = 0777);

// Atomically replaces (or creates) the file `rel` beneath the root: the parent folder is
// opened beneath the root and the temporary file and the rename stay inside it. Fails
// with "<rel>：<system error>".
Status replace_file_beneath(int root_fd, std::string_view rel, std::string_view data,
                            mode_t mode = 0644, bool create_parents = false);

}  // namespace qv
