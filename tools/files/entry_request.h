// What the file tools' command-line entries (binary-write, video-read) share: the one
// workspace folder they are given and the one JSON request they read. Internal to
// tools/files; stateless.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace qv {

// The canonical folder of `--workspace <folder>`: `relative_message` when it is not
// absolute, "工作区不可用：" + system text when it cannot be resolved, "工作区必须是目录".
Result<std::string> canonical_entry_workspace(const std::string& folder,
                                              const std::string& relative_message);

// The request when `text` is one JSON object whose members each appear once (and nothing
// follows it); nullopt otherwise. The parser's own message is never shown.
std::optional<Json> parse_request_object(const std::string& text);

}  // namespace qv
