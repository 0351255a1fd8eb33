// The workspace lease registry: one JSON file shared by every process of the user (the
// desktop, headless runs, the checkpoint and refactoring subcommands) that keeps two
// writers out of the same folder or of a folder and a folder nested in it. A lease lives
// until it is released or its owner process has ended; ended owners are pruned by the
// next admission. The file format is described in workspace/LEASES.md.
// Thread-safe across processes and threads: every read-modify-write holds the registry
// lock (workspace/lease_lock.h). Calls block on file I/O and may wait about two seconds
// for the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv {

struct LeaseRecord {
  std::string lease_id;
  std::uint32_t pid = 0;  // the owner: the lease lives while this process runs
  std::string path;       // the path key of the leased folder
  bool read_only = false;
  std::optional<std::string> parent_lease_id;
  // The owner's start time (/proc/<pid>/stat field 22), so that a later process that was
  // given the same pid does not keep a crashed owner's lease alive. Absent when unknown.
  std::optional<std::uint64_t> pid_start_time;
};

// The folder "workspace-locks" of an application data folder.
std::filesystem::path lease_lock_dir(const std::filesystem::path& data_dir);

// The registry's path key: white space trimmed, "." and empty components dropped, ".."
// removing the previous component, components compared exactly as this file system does.
// A blank path is the empty key "", which overlaps every lease. Fails with
// "工作区准入需要绝对路径" for a non-blank path that does not begin with "/".
Result<std::string> lease_path_key(std::string_view path);

// Two keys overlap when either is empty, they are equal, or one is a folder of the other.
bool lease_keys_overlap(std::string_view a, std::string_view b);

// The id of the top lease of a record's family (following parent links).
std::string lease_family_root(const std::vector<LeaseRecord>& leases, const LeaseRecord& record);

// Reads D/registry.json; a missing or blank file is the empty registry.
Result<std::vector<LeaseRecord>> read_lease_registry(const std::filesystem::path& dir);
// Parses registry text (the reader behind read_lease_registry).
Result<std::vector<LeaseRecord>> parse_lease_registry(std::string_view text);
// Replaces D/registry.json in one step.
Status write_lease_registry(const std::filesystem::path& dir, const std::vector<LeaseRecord>& leases);
// The registry text as it is written: two-space indentation, no final line end.
Result<std::string> serialize_lease_registry(const std::vector<LeaseRecord>& leases);

// Whether the owner of a record still runs.
bool is_process_alive(std::uint32_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

// Admits a lease on `path` for `owner_pid` and answers its id. `parent_lease_id` makes a
// read-only sub-task lease on exactly the parent's folder, which may overlap its family.
Result<std::string> admit_workspace_lease(const std::filesystem::path& dir, std::string_view path,
                                          bool read_only,
                                          const std::optional<std::string>& parent_lease_id,
                                          std::uint32_t owner_pid);

// Removes the lease of that id (any caller may release any id); a blank id does nothing.
Status release_workspace_lease(const std::filesystem::path& dir, const std::string& lease_id);

}  // namespace qv
