// Text-edit primitives shared by the file tools and the refactoring engine.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

// The most a replacement text or a replaced file may hold.
inline constexpr size_t kMaxTextEditBytes = 8 * 1024 * 1024;

struct ExactReplacement {
  std::string text;
  size_t replacements = 0;  // at least 1
};

// Replaces the exact `old_text` in `text`. When it does not occur as given, the same
// text with the other line-ending style (LF for CRLF, CRLF for LF) is tried, and the
// new text is written in the style that matched, so the file keeps its line endings.
// Without `replace_all` the old text must occur exactly once.
Result<ExactReplacement> replace_exact_text(std::string_view text, std::string_view old_text,
                                            std::string_view new_text, bool replace_all);

}  // namespace qv
