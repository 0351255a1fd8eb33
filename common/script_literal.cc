#include "common/script_literal.h"

#include "common/utf8.h"

namespace qv {

std::string script_json_literal(const Json& value) {
  std::string literal = to_compact(value);
  std::string safe;
  safe.reserve(literal.size());
  for (size_t i = 0; i < literal.size(); ++i) {
    // Near the end, compare sees fewer than three bytes and simply does not match. i += 2 plus the
    // loop's increment skips the whole sequence.
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0) {
      safe += "\\u2028";
      i += 2;
    } else if (literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += "\\u2029";
      i += 2;
    } else {
      safe += literal[i];
    }
  }
  return safe;
}

std::string script_string_literal(std::string_view text) {
  return script_json_literal(Json(utf8_repair(text)));
}

}  // namespace qv
