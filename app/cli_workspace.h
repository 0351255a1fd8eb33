// resolve_cli_workspace: the -w/--workspace value (or the current directory) as a
// canonical directory path.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace qv {

// A value that is empty after trimming means "the current directory"; otherwise the
// value is used exactly as written. Fails with "<path>：<system error>" when it cannot be
// canonicalised and "<canonical> 不是目录" when it is not a folder.
Result<std::string> resolve_cli_workspace(const std::optional<std::string>& value);

}  // namespace qv
