#include "app/command_catalog.h"

#include "tools/router/tool_output_commands.h"

namespace qv {

void register_all_commands(CommandRegistry& registry) {
  // Each subsystem adds its own commands here as it is built.
  register_tool_output_commands(registry);
}

}  // namespace qv
