// The application data folder of the command line: $XDG_DATA_HOME/com.quelvarin.dev,
// with $HOME/.local/share standing in when XDG_DATA_HOME is unset or empty.
// Nothing is created here; each store creates its own subfolder.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace qv {

inline constexpr const char* kAppIdentifier = "com.quelvarin.dev";

// Fails with "无法解析应用本地数据目录" when neither variable is set, and with
// "应用本地数据目录必须是绝对路径" when the chosen one is not an absolute path.
Result<std::filesystem::path> cli_data_dir();

}  // namespace qv
