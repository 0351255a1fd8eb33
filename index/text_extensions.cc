/*
 * Holds the list of file extensions treated as text, parsed once from a JSON array embedded in the
 * binary, and answers case-insensitive membership tests against it.
 */
#include <algorithm>
#include <cctype>

#include "common/json.h"
#include "index/walker.h"

namespace qv::embedded {
extern const unsigned char text_extensions_json[];
extern const size_t text_extensions_json_size;
}  // namespace qv::embedded

namespace qv {

// The engine carries the same JSON file, so both halves test against one list.
const std::vector<std::string>& text_extensions() {
  // Built on first call, once even under concurrent callers; a parse failure or a non-array gives
  // an empty list, and non-string elements are dropped.
  static const std::vector<std::string> kList = [] {
    std::vector<std::string> list;
    auto parsed = parse_json(std::string_view(
        reinterpret_cast<const char*>(embedded::text_extensions_json),
        embedded::text_extensions_json_size));
    if (parsed && parsed->is_array())
      for (const auto& v : *parsed)
        if (v.is_string()) list.push_back(v.get<std::string>());
    return list;
  }();
  return kList;
}

bool is_text_extension(std::string_view extension) {
  std::string lower(extension);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto& list = text_extensions();
  return std::find(list.begin(), list.end(), lower) != list.end();
}

}  // namespace qv
