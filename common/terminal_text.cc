/*
 * Decodes the text one scalar at a time. It drops C0 and C1 controls except tab and line feed, and
 * copies every other scalar's original bytes. Each ill-formed subpart is written as U+FFFD.
 */
#include "common/terminal_text.h"

#include "common/utf8.h"

namespace qv {

std::string filter_terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t cp = utf8_decode(text, pos);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control && cp != U'\t' && cp != U'\n') continue;
    // A decoded U+FFFD is either a genuine one in the input, copied as it is, or an ill-formed
    // subpart, replaced by the three bytes of U+FFFD.
    if (cp == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace qv
