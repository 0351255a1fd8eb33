/*
 * Fills one registry with the native commands by calling each subsystem's registration function in
 * turn.
 */
#include "app/command_catalog.h"

#include "workspace/lease_commands.h"
#include "tools/process/commands.h"
#include "transport/commands.h"
#include "tools/router/tool_output_commands.h"
#include "workspace/commands.h"
#include "storage/commands.h"
#include "tools/files/commands.h"
#include "sessions/commands.h"

namespace qv {

// The calls do not depend on each other. A subsystem whose function is not called here adds no
// commands to the registry.
void register_all_commands(CommandRegistry& registry) {
  // Each subsystem adds its own commands here as it is built.
  register_lease_commands(registry);
  register_process_commands(registry);
  register_transport_commands(registry);
  register_tool_output_commands(registry);
  register_workspace_commands(registry);
  register_storage_commands(registry);
  register_file_commands(registry);
  register_session_commands(registry);
}

}  // namespace qv
