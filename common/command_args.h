// Reading the camelCase argument object of a native command, with the messages every
// command shares. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace qv {

// A member that must be a string: fails with "命令参数 <name> 必须是字符串".
Result<std::string> required_string_arg(const Json& args, std::string_view name);
// A member that must be present and a string or null (null: nullopt): fails with
// "命令参数 <name> 必须是字符串或 null", also when the member is missing.
Result<std::optional<std::string>> optional_string_arg(const Json& args, std::string_view name);

}  // namespace qv
