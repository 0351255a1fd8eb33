#include "common/utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"中文", true},
      {"\xF0\x9F\x98\x80", true},           // U+1F600
      {"\xC0\xAF", false},                   // overlong '/'
      {"\xED\xA0\x80", false},               // surrogate U+D800 (WTF-8)
      {"\xF4\x90\x80\x80", false},           // above U+10FFFF
      {"\xE4\xB8", false},                   // truncated
      {"\x80", false},                       // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_is_valid(c.text), c.valid) << c.text;
}

TEST(Utf8, RepairReplacesMaximalSubparts) {
  // WHATWG: a truncated 3-byte sequence is one U+FFFD; each invalid byte of a
  // surrogate encoding is its own U+FFFD.
  EXPECT_EQ(utf8_repair("a\xE4\xB8" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_repair("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_repair("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_repair("ok 中"), "ok 中");
  EXPECT_TRUE(utf8_is_valid(utf8_repair("\xFF\xFE\xC3")));
}

TEST(Utf8, CountAndCutNeverSplitASequence) {
  const std::string text = "a中\xF0\x9F\x98\x80z";  // 4 scalar values, 9 bytes
  EXPECT_EQ(utf8_count(text), 4u);
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(utf8_prefix(text, 2), "a中");
  EXPECT_EQ(utf8_prefix(text, 3), "a中\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(text, 99), text);
  EXPECT_EQ(utf8_prefix_bytes(text, 3), "a");
  EXPECT_EQ(utf8_prefix_bytes(text, 4), "a中");
  EXPECT_EQ(utf8_prefix_bytes(text, 7), "a中");
  EXPECT_EQ(utf8_prefix_bytes(text, 8), "a中\xF0\x9F\x98\x80");
}

TEST(Utf8, AppendEncodesAndRefusesSurrogates) {
  std::string out;
  utf8_append(out, U'A');
  utf8_append(out, 0x4E2D);
  utf8_append(out, 0x1F600);
  utf8_append(out, 0xD800);
  EXPECT_EQ(out, "A中\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qv
