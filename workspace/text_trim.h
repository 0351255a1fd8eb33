// White-space trimming for path arguments: Unicode White_Space at both ends, as a user's
// or a model's text may carry ideographic or no-break spaces around a path.
#pragma once

#include <string_view>

namespace qv {

// Unicode White_Space.
bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view text);

}  // namespace qv
