// White space as users' and models' texts carry it: Unicode White_Space (ideographic and
// no-break spaces included) at both ends of a path, key or setting. Pure functions.
#pragma once

#include <string_view>

namespace qv {

// Unicode White_Space.
bool is_white_space(char32_t c);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// True when the text is empty or holds only white space.
bool is_blank_text(std::string_view text);

}  // namespace qv
