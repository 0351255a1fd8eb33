/*
 * Checks encoder output against known pairs, covering every padding length, high bytes and the "+"
 * and "/" characters.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xd8\x00", 3), "/9gA"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
