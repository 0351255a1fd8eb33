// The workspace file tools: the operations behind the file commands, shared by the
// desktop dispatcher and the script runtime's router. Every path argument passes the
// workspace path guard first; every file is then opened relative to the workspace root
// through the guarded opens. Answers are `FsToolResult` envelopes ({success, data,
// error[, search_summary]}): a failure is a value, never a command error, except for
// the three listing commands, which answer their array or fail.
// Owned by the file tools. Stateless; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "workspace/workspace_state.h"

namespace qv {

using OptionalPath = std::optional<std::string>;

inline constexpr size_t kReadFileLimit = 2 * 1024 * 1024;

// The envelope.
Json fs_success(Json data);
Json fs_failure(const std::string& message);

Json read_file(const WorkspaceState& state, const OptionalPath& workspace, const std::string& path);
Json write_file(const WorkspaceState& state, const OptionalPath& workspace, const std::string& path,
                std::string_view content);
Json list_dir(const WorkspaceState& state, const OptionalPath& workspace, const std::string& path);
Json delete_file(const WorkspaceState& state, const OptionalPath& workspace, const std::string& path);
Json create_dir(const WorkspaceState& state, const OptionalPath& workspace, const std::string& path);
Json path_exists(const WorkspaceState& state, const OptionalPath& workspace, const std::string& path);
Json get_cwd(const WorkspaceState& state, const OptionalPath& workspace);
// Not enveloped.
Json get_runtime_environment();

struct ContentSearchRequest {
  std::string pattern;
  std::optional<std::string> path;  // default "."
  std::optional<uint64_t> max_results;  // default 100, clamped to 1..1000
};
Json search_content(const WorkspaceState& state, const OptionalPath& workspace,
                    const ContentSearchRequest& request);

// `search_workspace_files`: FileEntry array or the command's error.
Result<Json> search_workspace_files(const WorkspaceState& state, const OptionalPath& workspace,
                                    const std::string& query, std::optional<uint64_t> max_results);
Result<Json> list_directory_files(const WorkspaceState& state, const OptionalPath& workspace,
                                  const std::string& dir_path);
Result<Json> glob_search(const WorkspaceState& state, const OptionalPath& workspace,
                         const std::string& pattern);

Json replace_text(const WorkspaceState& state, const OptionalPath& workspace,
                  const std::string& path, const std::string& old_text,
                  const std::string& new_text, bool replace_all);

inline constexpr size_t kMaxBinaryBytes = 32 * 1024 * 1024;
inline constexpr size_t kMaxBinaryBase64Chars = 4 * ((kMaxBinaryBytes + 2) / 3);

// Standard base64 (RFC 4648 alphabet, canonical padding, nothing else) with the caps.
Result<std::string> decode_binary_content(std::string_view base64);

// `write_binary_file`: the envelope with the write receipt {path, bytes, sha256,
// fingerprint} as data.
Json commit_binary_file(const WorkspaceState& state, const OptionalPath& workspace,
                        const std::string& path, std::string_view content_base64,
                        bool create_only);

}  // namespace qv
