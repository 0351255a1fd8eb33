/*
 * Table tests of replace_exact_text covering error cases, line-ending fallback, and match
 * counting, plus the two size limits checked at their exact boundaries.
 */
#include "refactor/text_edit.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Case {
  const char* name;
  std::string text, old_text, new_text;
  bool all;
  std::string expect_text;  // empty with an error
  // Only checked on success; error rows carry 0.
  size_t expect_count;
  std::string expect_error;
};

// In "exact wins over conversion", the LF form matches once as given, so no CRLF search happens
// and the "a\r\nb" occurrence stays untouched.
TEST(ReplaceExactTextTest, Cases) {
  const std::vector<Case> cases = {
      {"single", "a b c", "b", "X", false, "a X c", 1, ""},
      {"empty old", "abc", "", "x", false, "", 0, "old_text 不能为空"},
      {"missing", "abc", "z", "x", false, "", 0,
       "未找到完全匹配的 old_text（已兼容 LF/CRLF），文件未改动"},
      {"three without all", "x x x", "x", "y", false, "", 0,
       "old_text 出现 3 次；请提供更精确的上下文，或明确设置 replace_all=true"},
      {"three with all", "x x x", "x", "y", true, "y y y", 3, ""},
      {"LF old in CRLF file", "a\r\nb\r\nc\r\n", "a\nb", "1\n2", false, "1\r\n2\r\nc\r\n", 1, ""},
      {"CRLF old in LF file", "a\nb\nc\n", "b\r\nc", "B\r\nC", false, "a\nB\nC\n", 1, ""},
      {"exact wins over conversion", "a\nb a\r\nb", "a\nb", "X", false, "X a\r\nb", 1, ""},
      {"non-overlapping count", "aaaa", "aa", "b", true, "bb", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = replace_exact_text(c.text, c.old_text, c.new_text, c.all);
    if (c.expect_error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.expect_text);
      EXPECT_EQ(r->replacements, c.expect_count);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expect_error);
    }
  }
}

// The replacement limit is checked before any search, and the result limit uses greater-than. A
// result of exactly kMaxTextEditBytes (8 * 1024 * 1024 = 8388608) passes, while one byte more
// fails.
TEST(ReplaceExactTextTest, Limits) {
  std::string big(kMaxTextEditBytes + 1, 'n');
  auto over_new = replace_exact_text("abc", "b", big, false);
  ASSERT_FALSE(over_new);
  EXPECT_EQ(over_new.error(), "替换内容超过 8388608 字节，文件未改动");
  std::string text(kMaxTextEditBytes - 1, 'a');
  text += "b";
  auto fits = replace_exact_text(text, "b", "c", false);
  EXPECT_TRUE(fits);
  auto over_result = replace_exact_text(text, "b", "cc", false);
  ASSERT_FALSE(over_result);
  EXPECT_EQ(over_result.error(), "替换结果超过 8388608 字节，文件未改动");
}

}  // namespace
}  // namespace qv
