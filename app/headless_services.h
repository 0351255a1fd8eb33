// The subsystems a headless script run reaches, assembled once per process: the native
// command catalogue, the key-value store, and the per-run states (the run's own
// WorkspaceState, its lease set, the store binding, the task workspace of the command
// host) with the lease release of the run's wind-down.
#pragma once

#include <memory>

#include "script_host/script_run.h"

namespace qv {

std::shared_ptr<const ScriptRunServices> headless_script_services();

}  // namespace qv
