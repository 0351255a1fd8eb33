// Registers the workspace file commands (read, write, list, delete, create, exists,
// cwd, runtime environment, content search, file search, listing, glob, text
// replacement, binary writes) in the native command registry.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_file_commands(CommandRegistry& registry);

}  // namespace qv
