#include "app/command_catalog.h"

#include "storage/commands.h"

namespace qv {

void register_all_commands(CommandRegistry& registry) {
  // Each subsystem adds its own commands here as it is built.
  register_storage_commands(registry);
}

}  // namespace qv
