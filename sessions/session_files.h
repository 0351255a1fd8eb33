// Session files that leave and re-enter the program: Markdown exports for people and
// portable ".quelvarin-session.json" files for another installation. The path is one the
// user picked anywhere on the machine, so it does not go through the workspace guard;
// instead every operation requires an absolute path, a fixed file kind, a size cap and
// UTF-8 text, and reads or writes the whole file at once.
// Exports replace the target atomically (temporary file beside it, fsync, rename), so a
// failed write leaves the previous file as it was.
// Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

// Every content written or read is at most this many bytes (the messages say "8 MB").
inline constexpr size_t kSessionFileMaxBytes = 8'388'608;

// The file name of `path` ends in ".quelvarin-session.json", in any letter case.
bool is_session_file_name(std::string_view path);

// The text after the last dot of the file name is "md", in any letter case.
bool has_markdown_extension(std::string_view path);

// The bytes as text: they must be UTF-8.
Result<std::string> session_text_from_bytes(std::string bytes);

Status export_session_markdown(std::string_view path, std::string_view content);
Status export_session_portable(std::string_view path, std::string_view content);
Result<std::string> read_session_markdown_file(std::string_view path);
Result<std::string> read_session_file(std::string_view path);

}  // namespace qv
