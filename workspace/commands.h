// The workspace subsystem's native commands: workspace info, root and authorization,
// project folder creation, project instructions and project skills. Each takes its
// camelCase arguments and the registered WorkspaceState.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_workspace_commands(CommandRegistry& registry);

}  // namespace qv
