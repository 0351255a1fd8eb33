/*
 * Trims by decoding UTF-8 scalars. One scan finds the first non-space scalar, and a second scan
 * from there records where the last non-space scalar ends. Blank text is whatever trims to
 * nothing.
 */
#include "common/text.h"

#include "common/utf8.h"

namespace qv {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t pos = begin;
    char32_t c = utf8_decode(text, pos);
    if (!is_white_space(c)) break;
    begin = pos;
  }
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    char32_t c = utf8_decode(text, pos);
    // end moves only past non-space scalars, so trailing space is excluded. In "a" followed by an
    // ideographic space, end stays 1. All-space text leaves begin at the size, so the result is
    // empty.
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_blank_text(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace qv
