// The argument readers of the native commands: each reads one member of the parsed
// argument object by its exact key and fails with the one message callers match on.
// Shared by the script runtime's router and every command handler, so a script and the desktop
// see the same refusal for the same fault. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace qv {

// Present and a string; else "命令参数 <key> 必须是字符串".
Result<std::string> require_string_arg(const Json& args, std::string_view key);
// Absent or null: none; a string: the value; else "<key> 必须是字符串".
Result<std::optional<std::string>> get_optional_string_arg(const Json& args, std::string_view key);
// `get_optional_string_arg` for `workspacePath`.
Result<std::optional<std::string>> arg_workspace_path(const Json& args);
// Present and a string or null; else "命令参数 <key> 必须是字符串或 null".
Result<std::optional<std::string>> optional_string_arg(const Json& args, std::string_view key);
// Absent or null: none; a non-negative integer written without fraction or exponent:
// the value; else "<key> 必须是非负整数".
Result<std::optional<uint64_t>> whole_number_arg(const Json& args, std::string_view key);
// Absent or null: none; a boolean: the value; else "<key> 必须是布尔值".
Result<std::optional<bool>> bool_arg(const Json& args, std::string_view key);

}  // namespace qv
