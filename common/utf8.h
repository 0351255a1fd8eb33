// UTF-8 helpers. Text limits "in characters" count Unicode scalar values, and text is
// only ever cut at a scalar boundary. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool utf8_is_valid(std::string_view text);

// Replaces every ill-formed subsequence with U+FFFD, one per maximal subpart, as the
// WHATWG decoder does. Valid input is returned unchanged.
std::string utf8_repair(std::string_view text);

// Number of scalar values in valid UTF-8 (an ill-formed byte counts as one).
size_t utf8_count(std::string_view text);

// The longest prefix holding at most `max_scalars` scalar values.
std::string_view utf8_prefix(std::string_view text, size_t max_scalars);

// The longest prefix of at most `max_bytes` bytes that does not split a sequence.
std::string_view utf8_prefix_bytes(std::string_view text, size_t max_bytes);

// Decodes one scalar value at `pos`; on ill-formed input returns U+FFFD and advances by
// the length of the maximal subpart (at least one byte).
char32_t utf8_decode(std::string_view text, size_t& pos);

void utf8_append(std::string& out, char32_t cp);

}  // namespace qv
