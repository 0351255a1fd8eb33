// Native commands of the tool-output store: `persist_tool_output` and `read_tool_output`.
// The store lives in the application data folder; on the desktop only the "main" window
// may use it.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_tool_output_commands(CommandRegistry& registry);

}  // namespace qv
