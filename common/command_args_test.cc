/*
 * Table-driven tests for require_string_arg and optional_string_arg. Each case parses a JSON
 * argument text, asks the helper for one key, and folds the result into one string, so that a
 * value and a failure compare against one expected column.
 */
#include "common/command_args.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CommandArgs, RequiredString) {
  struct Case {
    const char* args;
    const char* want;  // value, or the failure when it begins "ERR:"
  } cases[] = {
      {R"({"key":"quelvarin.x"})", "quelvarin.x"},
      {R"({"key":""})", ""},
      {R"({})", "ERR:命令参数 key 必须是字符串"},
      {R"({"key":null})", "ERR:命令参数 key 必须是字符串"},
      {R"({"key":1})", "ERR:命令参数 key 必须是字符串"},
      {R"([])", "ERR:命令参数 key 必须是字符串"},
  };
  for (const auto& c : cases) {
    auto got = require_string_arg(Json::parse(c.args), "key");
    // A failure becomes "ERR:" plus its message, so the empty-string value "" can never be
    // mistaken for a failure.
    std::string text = got ? *got : "ERR:" + got.error();
    EXPECT_EQ(text, c.want) << c.args;
  }
}

TEST(CommandArgs, OptionalStringMustBePresent) {
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"expected":"v"})", "v"},
      {R"({"expected":null})", "<null>"},
      {R"({})", "ERR:命令参数 expected 必须是字符串或 null"},
      {R"({"expected":false})", "ERR:命令参数 expected 必须是字符串或 null"},
  };
  for (const auto& c : cases) {
    auto got = optional_string_arg(Json::parse(c.args), "expected");
    // A present null reads as "<null>", while an absent key is a failure: null is allowed, but the
    // member itself must be present.
    std::string text = !got ? "ERR:" + got.error() : got->value_or("<null>");
    EXPECT_EQ(text, c.want) << c.args;
  }
}

}  // namespace
}  // namespace qv
