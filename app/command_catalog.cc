#include "app/command_catalog.h"

#include "tools/files/commands.h"
#include "workspace/commands.h"
#include "workspace/lease_commands.h"

namespace qv {

void register_all_commands(CommandRegistry& registry) {
  // Each subsystem adds its own commands here as it is built.
  register_workspace_commands(registry);
  register_lease_commands(registry);
  register_file_commands(registry);
}

}  // namespace qv
