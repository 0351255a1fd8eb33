// Test seam of the guarded opens: choose the resolution engine explicitly, so one table of
// cases runs through both the kernel's openat2 and the component walk.
#pragma once

#include <string_view>

#include "platform/safe_open.h"

namespace qv::safe_open_internal {

enum class Engine { kAuto, kOpenat2, kWalk };

// True when openat2 with RESOLVE_BENEATH works on this kernel.
bool openat2_available();

SafeOpenResult open_beneath_with(Engine engine, int root_fd, std::string_view rel, int flags,
                                 mode_t mode);

}  // namespace qv::safe_open_internal
