/*
 * Shows that a holder which throws poisons Guarded. The value is left with "half" appended, and
 * every later with answers false without running its function.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qv {
namespace {

TEST(Guarded, AFailedHolderMakesTheValueUnusable) {
  Guarded<std::string> value("a");
  EXPECT_TRUE(value.with([](std::string& v) { v += "b"; }));
  EXPECT_THROW(value.with([](std::string& v) {
    v += "half";
    throw std::runtime_error("failed while holding");
  }),
               std::runtime_error);
  bool ran = false;
  EXPECT_FALSE(value.with([&](std::string&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qv
