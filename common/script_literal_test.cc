#include "common/script_literal.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ScriptLiteral, EscapesLineSeparatorsAndRepairsText) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"bad\xFFtail", "\"bad\xEF\xBF\xBDtail\""},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(script_string_literal(c.in), c.out) << c.in;
}

TEST(ScriptLiteral, JsonValuesStayCompact) {
  Json v = {{"b", 1}, {"__proto__", {{"x", true}}}, {"s", "\xE2\x80\xA8"}};
  EXPECT_EQ(script_json_literal(v), R"({"__proto__":{"x":true},"b":1,"s":"\u2028"})");
}

}  // namespace
}  // namespace qv
