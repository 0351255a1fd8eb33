// Bounded text reads for the instruction and skill readers: a file is opened beneath the
// workspace root (platform/safe_open.h) and at most the bytes that can hold the wanted
// number of characters are read, so a huge file never costs more than its kept part.
// Thread-safe.
#pragma once

#include <string>

#include "common/result.h"

namespace qv {

// The text of an open file cut to `max_chars` Unicode scalar values. Fails with the
// system's error text, or with kNotUtf8Text when the kept part is not valid UTF-8 (bytes
// after the kept part are not read, so they are not judged).
Result<std::string> read_utf8_prefix(int fd, size_t max_chars);

// Opens `path` (which lies within `root`) as a regular file beneath `root` and reads it
// like read_utf8_prefix. Failures are the system's error text alone.
Result<std::string> read_text_beneath(const std::string& root, const std::string& path,
                                      size_t max_chars);

inline constexpr const char* kNotUtf8Text = "文件不是有效的 UTF-8 文本";

}  // namespace qv
