// Every native command of this build, registered by its owning subsystem.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_all_commands(CommandRegistry& registry);

}  // namespace qv
