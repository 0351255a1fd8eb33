// The small scripts the host evaluates around its natives, embedded at build time.
#pragma once

#include <string_view>

namespace qv::script {

enum class EmbeddedScript { kTimersShim, kInvokeWrapper };

std::string_view embedded_script(EmbeddedScript which);

}  // namespace qv::script
