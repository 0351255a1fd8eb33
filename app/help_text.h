// The help text, shared by `help`/`-h`/`--help` and the native run's usage output.
// Printed unchanged: 51 lines, each ending with a line feed.
#pragma once

#include <string_view>

namespace qv {

std::string_view help_text();

}  // namespace qv
