// Text that a model or a remote server produced must never drive the terminal: escape
// sequences could rewrite the screen, set the title, or fake a prompt. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Keeps Tab, line feed and every non-control character; drops U+0000-U+0008,
// U+000B-U+001F (carriage return and Escape included) and U+007F-U+009F. Ill-formed
// UTF-8 becomes U+FFFD so that a stray byte cannot start a C1 sequence either.
std::string filter_terminal_text(std::string_view text);

}  // namespace qv
