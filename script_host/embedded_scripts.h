// The small scripts the host evaluates around its natives, embedded at build time.
#pragma once

#include <string_view>

namespace qv::script {

enum class EmbeddedScript { kTimersShim, kInvokeWrapper };

std::string_view embedded_script(EmbeddedScript which);

// The agent bundle compiled to bytecode at build time by this same engine build.
std::string_view embedded_agent_bundle_bytecode();

}  // namespace qv::script
