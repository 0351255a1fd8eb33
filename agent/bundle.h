// The agent engine bundle embedded at build time: one ES2020 script that defines the
// global `QuelvarinCore`. Immutable; safe from any thread.
#pragma once

#include <string_view>

namespace qv {

std::string_view agent_bundle_source();

}  // namespace qv
