// Text helpers of the storage code: Unicode white space as the stored-secret and
// account rules see it. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qv {

bool is_unicode_space(char32_t c);
// True when the text is empty or holds only Unicode white space.
bool is_blank_text(std::string_view text);
// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qv
