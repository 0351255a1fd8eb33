// Operating-system failure texts. A failure that comes from the system appends "："
// (full-width colon) and the system's own error text to the message.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The system's text for an errno value.
std::string system_error_text(int err);

// `message` + "：" + system_error_text(err).
std::string with_system_error(std::string_view message, int err);

}  // namespace qv
