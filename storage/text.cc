/*
 * Tells Unicode white space apart by code point and, decoding UTF-8 one scalar at a time, tests
 * whether text is all white space or trims it at both ends.
 */
#include "storage/text.h"

#include "common/utf8.h"

namespace qv {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_blank_text(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_unicode_space(utf8_decode(text, pos))) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // one past the last non-space scalar
  size_t pos = 0;
  bool seen = false;
  while (pos < text.size()) {
    size_t at = pos;
    char32_t c = utf8_decode(text, pos);
    if (!is_unicode_space(c)) {
      if (!seen) begin = at;
      seen = true;
      // end moves past every non-space scalar, so trailing space stays outside the result; for "
      // ab " begin is 1 and end is 3, giving "ab".
      end = pos;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace qv
