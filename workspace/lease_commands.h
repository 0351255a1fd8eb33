// The lease commands `workspace_lock_acquire` and `workspace_lock_release`. From the
// desktop they take leases in the desktop process's name, serialised by the registered
// WorkspaceLockState; from a headless run they take leases in the run's name through the
// run's RunLeaseState and RunTaskWorkspace (workspace/lease_run_state.h).
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_lease_commands(CommandRegistry& registry);

}  // namespace qv
