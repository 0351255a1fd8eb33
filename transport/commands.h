// The transport commands of the native command surface: the desktop `web_fetch`
// {url, requestId}, registered on the context's CommandState.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_transport_commands(CommandRegistry& registry);

}  // namespace qv
