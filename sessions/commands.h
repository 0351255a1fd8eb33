// The desktop commands of the session files: `export_session_markdown`,
// `export_session_portable`, `read_session_markdown` and `read_session_file`.
// They serve the desktop page only; a script run is refused as for any command its
// router does not offer.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_session_commands(CommandRegistry& registry);

}  // namespace qv
