// JSON values written into script source text. JSON allows U+2028 and U+2029 raw inside
// strings, but older script engines end a line there, so both are escaped.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace qv {

// The compact JSON text of `value`, safe to paste into a script as an expression.
std::string script_json_literal(const Json& value);

// A script string literal holding `text` (invalid UTF-8 replaced by U+FFFD first).
std::string script_string_literal(std::string_view text);

}  // namespace qv
