/*
 * Converts bytes to standard base64 and back. The encoder packs each 3 bytes into 24 bits and
 * emits four 6-bit alphabet characters, padding a short tail with "=". The decoder accepts only
 * the canonical form: a length that is a multiple of 4, "=" only at the end, and zero bits under
 * the padding.
 */
#include "common/base64.h"

#include <cstdint>

namespace qv {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output size, for example 5 bytes gives (5+2)/3*4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A 1-byte tail yields two characters plus "==" ("f" gives "Zg=="); a 2-byte tail yields three
  // plus "=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Maps one alphabet character to its 6-bit value; -1 for anything else, including "=".
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Empty input passes the length check, skips the loop and decodes to an empty string.
std::optional<std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // At most two "=" are counted; a third would reach base64_value and be refused.
  if (padding == 1 && text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      // "=" is accepted only in the counted trailing positions of the last quartet; elsewhere it
      // maps to -1 and decoding fails.
      if (c == '=' && last && k >= 4 - static_cast<int>(padding)) {
        v[k] = 0;
        continue;
      }
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t word = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                    (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((word >> 16) & 0xff);
    if (!(last && padding == 2)) out += static_cast<char>((word >> 8) & 0xff);
    if (!(last && padding >= 1)) out += static_cast<char>(word & 0xff);
    // Canonical padding: the bits the padding hides must be zero.
    if (last && padding == 2 && (v[1] & 0x0f) != 0) return std::nullopt;
    // With two "=", only v[1]'s top 2 bits reach the output, so its low 4 must be zero; for
    // example "Zh==" fails because 'h' is 33 and 33&15 is 1. With one "=", v[2]'s low 2 bits must
    // be zero.
    if (last && padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace qv
