/*
 * Replaces exact text in a buffer while keeping its line-ending style. The line-ending converters
 * and a counter of non-overlapping matches feed one public function. That function counts matches,
 * falls back to the other line-ending form, and checks the count and the final size. Only then
 * does it build the output.
 */
#include "refactor/text_edit.h"

#include <optional>

namespace qv {

namespace {

// Drops only a '\r' that is directly followed by '\n', so a lone '\r' survives; "a\r\nb\r" becomes
// "a\nb\r".
std::string to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Normalizes to LF first so existing CRLF pairs do not turn into "\r\r\n"; "a\r\nb\n" gives
// "a\r\nb\r\n".
std::string to_crlf(std::string_view s) {
  std::string lf = to_lf(s);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Counts non-overlapping matches by resuming after each one, so "aa" in "aaaa" counts 2; the
// needle must be non-empty, which the caller ensures.
size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace

Result<ExactReplacement> replace_exact_text(std::string_view text, std::string_view old_text,
                                            std::string_view new_text, bool replace_all) {
  if (old_text.empty()) return fail("old_text 不能为空");
  if (new_text.size() > kMaxTextEditBytes)
    return fail("替换内容超过 " + std::to_string(kMaxTextEditBytes) + " 字节，文件未改动");
  std::string old_form(old_text);
  std::string new_form(new_text);
  size_t count = count_occurrences(text, old_form);
  // The other line-ending form is tried only when the exact text has no match and spans a line
  // break; new_form is converted to the same style, so "1\n2" becomes "1\r\n2" in a CRLF file.
  if (count == 0 && old_text.find('\n') != std::string_view::npos) {
    bool old_has_crlf = old_text.find("\r\n") != std::string_view::npos;
    std::string other = old_has_crlf ? to_lf(old_text) : to_crlf(old_text);
    size_t other_count = other == old_form ? 0 : count_occurrences(text, other);
    if (other_count > 0) {
      old_form = std::move(other);
      new_form = old_has_crlf ? to_lf(new_text) : to_crlf(new_text);
      count = other_count;
    }
  }
  if (count == 0) return fail("未找到完全匹配的 old_text（已兼容 LF/CRLF），文件未改动");
  if (count > 1 && !replace_all)
    return fail("old_text 出现 " + std::to_string(count) +
                " 次；请提供更精确的上下文，或明确设置 replace_all=true");
  // The result's size is known before anything is built.
  long long delta = static_cast<long long>(new_form.size()) - static_cast<long long>(old_form.size());
  // For example, an 8388608-byte text with one "b" replaced by "cc" gives delta 1 and 8388609
  // bytes, which is rejected.
  long long result_size = static_cast<long long>(text.size()) + delta * static_cast<long long>(count);
  if (result_size > static_cast<long long>(kMaxTextEditBytes))
    return fail("替换结果超过 " + std::to_string(kMaxTextEditBytes) + " 字节，文件未改动");
  ExactReplacement out;
  out.text.reserve(static_cast<size_t>(result_size));
  size_t last = 0;
  // Uses the same non-overlapping stepping as count_occurrences, so replacements ends equal to
  // count; last marks the end of the previous match.
  for (size_t pos = text.find(old_form); pos != std::string_view::npos;
       pos = text.find(old_form, pos + old_form.size())) {
    out.text.append(text.substr(last, pos - last));
    out.text.append(new_form);
    last = pos + old_form.size();
    ++out.replacements;
  }
  out.text.append(text.substr(last));
  return out;
}

}  // namespace qv
