// The one seam for whole-file reads and writes that must not tear.
// A replacement is written to a temporary file beside the target, flushed with fsync,
// moved over the target with rename(2) and the folder is flushed, so a reader (or a
// crash at any point) sees either the old or the new content, never a mix.
// Thread-safe: functions keep no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

// Writes all of `data` to fd, retrying short writes and EINTR. errno is kept on failure.
bool write_all_fd(int fd, std::string_view data);

// Reads up to `limit` bytes (or everything when limit is nullopt) from fd.
Result<std::string> read_all_fd(int fd, std::optional<size_t> limit = std::nullopt);

// Reads a whole file. Fails with "<path>：<system error>".
Result<std::string> read_file(const std::filesystem::path& path);

// Atomically replaces (or creates) `name` in the open folder `dirfd`. The temporary file
// is created O_EXCL with `mode` in the same folder, so rename never crosses a device.
Status write_file_atomic_at(int dirfd, std::string_view name, std::string_view data,
                            mode_t mode = 0600);

// The same for a path: opens the parent folder (which must exist) and replaces the file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = 0600);

// "sha256:<hex>" of the file's bytes, or "missing" when it does not exist.
Result<std::string> file_fingerprint(const std::filesystem::path& path);

// fsync of a folder so that a rename or a new entry survives a crash.
Status sync_directory(const std::filesystem::path& dir);

}  // namespace qv
