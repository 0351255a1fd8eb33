#include "app/command_catalog.h"

#include "workspace/commands.h"

namespace qv {

void register_all_commands(CommandRegistry& registry) {
  // Each subsystem adds its own commands here as it is built.
  register_workspace_commands(registry);
}

}  // namespace qv
