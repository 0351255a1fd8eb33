/*
 * Pins the help text's byte length, line count, final line feed and first line, so any edit to it
 * fails here.
 */
#include "app/help_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

TEST(HelpText, IsTheFixedFiftyOneLines) {
  std::string_view text = help_text();
  EXPECT_EQ(text.size(), 2453u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("Quelvarin 一次性运行（headless）\n"));
}

}  // namespace
}  // namespace qv
