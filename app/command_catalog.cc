#include "app/command_catalog.h"

namespace qv {

void register_all_commands(CommandRegistry& registry) {
  // Each subsystem adds its own commands here as it is built.
  (void)registry;
}

}  // namespace qv
