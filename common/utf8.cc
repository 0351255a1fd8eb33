/*
 * UTF-8 handling built on one checker, sequence_length. It accepts only well-formed sequences,
 * with no overlongs, surrogates or values above U+10FFFF, and otherwise reports the length of the
 * maximal ill-formed subpart. Decoding, validation, repair, counting and prefix cutting all
 * advance by it. Each ill-formed subpart therefore counts as one U+FFFD, and cut points never fall
 * inside a valid sequence. Callers must hold pos below the size.
 */
#include "common/utf8.h"

namespace qv {

namespace {

// Length of a well-formed sequence starting at `pos`, or 0 with `subpart` set to the
// number of bytes of the maximal ill-formed subpart.
size_t sequence_length(std::string_view s, size_t pos, char32_t* out, size_t* subpart) {
  // Indexes relative to pos; b(0) requires pos < s.size().
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t avail = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *out = c0;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the else branch, along
  // with F5 to FF and lone continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2; cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3; cp = c0 & 0x0F;
    // The second byte's range narrows: E0 needs at least A0 (no overlong), ED at most 9F (no
    // surrogates), F0 at least 90 (no overlong), and F4 at most 8F (no values above U+10FFFF).
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4; cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    *subpart = 1;
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= avail) {
      *subpart = i;
      return 0;
    }
    const unsigned char ci = b(i);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (ci < l || ci > h) {
      *subpart = i;
      // For example, E0 80 fails at i = 1 because 80 < A0. Only E0 is the subpart, and 80 then
      // becomes its own U+FFFD.
      return 0;
    }
    cp = (cp << 6) | (ci & 0x3F);
  }
  *out = cp;
  return need;
}

}  // namespace

char32_t utf8_decode(std::string_view text, size_t& pos) {
  char32_t cp = 0;
  // The preset 1 ensures pos always advances even on the first byte.
  size_t subpart = 1;
  size_t n = sequence_length(text, pos, &cp, &subpart);
  if (n == 0) {
    pos += subpart;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates are not scalar values and are written as U+FFFD; values above U+10FFFF become
    // U+FFFD through the final branch.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    utf8_append(out, 0xFFFD);
  }
}

bool utf8_is_valid(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII bytes skip the full check.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    size_t subpart;
    size_t n = sequence_length(text, pos, &cp, &subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_repair(std::string_view text) {
  // Valid text is returned unchanged without rebuilding.
  if (utf8_is_valid(text)) return std::string(text);
  std::string out;
  // Each one-byte subpart grows to three bytes, hence the small extra room.
  out.reserve(text.size() + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    size_t subpart = 1;
    size_t n = sequence_length(text, pos, &cp, &subpart);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      pos += subpart;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

size_t utf8_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    // Each ill-formed subpart counts as one scalar, matching what utf8_repair would produce.
    utf8_decode(text, pos);
    ++count;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, size_t max_scalars) {
  size_t pos = 0;
  // A max_scalars of 0 gives an empty view; the cut always lands on a scalar boundary.
  for (size_t n = 0; n < max_scalars && pos < text.size(); ++n) utf8_decode(text, pos);
  return text.substr(0, pos);
}

std::string_view utf8_prefix_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    utf8_decode(text, next);
    // Stops before a scalar that would cross the limit, so the result can be shorter than
    // max_bytes. For example, "a中" with max_bytes 2 returns "a", because 中 would end at byte 4.
    if (next > max_bytes) break;
    pos = next;
  }
  return text.substr(0, pos);
}

}  // namespace qv
