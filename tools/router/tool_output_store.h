// The tool-output store: tool results too large for the model's context are kept in
// `<application data>/tool-outputs/<id>.json` and read back in pages. Owned by the
// agent tool layer; the engine decides what to store, this only writes and reads.
// Format: one file per output holding exactly the result's JSON text in UTF-8, at most
// 8 MiB; the name is the output's 36-character id (hex digits and "-") and ".json".
// Files are written once, published only when complete, never replaced or removed.
// Offsets and lengths count Unicode scalar values.
// Thread-safe: functions keep no shared state; each write creates its own file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace qv {

inline constexpr size_t kToolOutputMaxBytes = 8 * 1024 * 1024;
inline constexpr size_t kToolOutputPageChars = 12000;
inline constexpr const char* kToolOutputFolder = "tool-outputs";

struct ToolOutputPage {
  std::string text;
  size_t offset = 0;
  // Where the next page starts; none when this page reaches the end.
  std::optional<size_t> next_offset;
  size_t total_chars = 0;
};

// The stored file's path for `id` under the application data root; creates the folder
// (0700) with any missing parents. Fails with "输出引用无效" for a malformed id and
// "无法创建输出目录" when the folder cannot be made or is not a plain folder.
Result<std::filesystem::path> tool_output_path(const std::filesystem::path& root, std::string_view id);

// Stores `content` as a new file (0600) and answers its full path. Fails with
// "工具输出超过 8 MiB 存储上限", the path messages, or "工具输出写入失败" (an existing
// file of that name included); a failed write leaves no file behind.
Result<std::string> store_tool_output(const std::filesystem::path& root, std::string_view id,
                                      std::string_view content);

// One page of at most 12,000 characters from `offset`. Fails with the path messages,
// "工具输出不存在", "工具输出过大", "工具输出读取失败" or "输出偏移超出范围".
Result<ToolOutputPage> read_stored_tool_output(const std::filesystem::path& root, std::string_view id,
                                               size_t offset);

// {"text", "offset", "next_offset" (number or null), "total_chars"}.
Json tool_output_page_to_json(const ToolOutputPage& page);

}  // namespace qv
