// The small scripts the host evaluates around its natives, embedded at build time.
#pragma once

#include <string_view>

namespace qv::script {

enum class EmbeddedScript { kTimersShim, kInvokeWrapper, kCryptoShim, kTextEncodingShim, kCompatShim };

std::string_view embedded_script(EmbeddedScript which);

// The agent bundle compiled to bytecode at build time by this same engine build.
std::string_view embedded_agent_bundle_bytecode();

// The native prelude (polyfills and environment shims) compiled the same way.
std::string_view embedded_prelude_bytecode();

}  // namespace qv::script
