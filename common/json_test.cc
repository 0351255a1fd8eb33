/*
 * Pins the program's JSON conventions. A Json rewrite sorts member names by byte order, so "B"
 * precedes "a", while OrderedJson keeps insertion order. Malformed or trailing input parses to
 * nullopt, and a stray 0xFF byte is written as U+FFFD. Typed lookups refuse mismatched types and
 * non-objects.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Json, RewriteSortsMembersByteOrderAndDeclaredRecordsKeepOrder) {
  auto parsed = parse_json(R"({"b":1,"a":{"z":true,"_":null},"B":"x"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_compact(*parsed), R"({"B":"x","a":{"_":null,"z":true},"b":1})");

  OrderedJson record;
  record["path"] = "/w";
  record["name"] = "w";
  record["branch"] = nullptr;
  EXPECT_EQ(to_compact(record), R"({"path":"/w","name":"w","branch":null})");
}

TEST(Json, InvalidInputAndInvalidUtf8NeverThrow) {
  EXPECT_FALSE(parse_json("{"));
  // Two values are not one JSON value, so parsing fails.
  EXPECT_FALSE(parse_json("1 2"));
  Json v = std::string("a\xFF");
  EXPECT_EQ(to_compact(v), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, TypedMembers) {
  Json obj = {{"s", "x"}, {"b", true}, {"i", 3}, {"f", 1.5}};
  EXPECT_EQ(json_string(obj, "s"), "x");
  EXPECT_EQ(json_string(obj, "b"), std::nullopt);
  EXPECT_EQ(json_bool(obj, "b"), true);
  EXPECT_EQ(json_int(obj, "i"), 3);
  EXPECT_EQ(json_int(obj, "f"), std::nullopt);
  EXPECT_EQ(json_string(Json::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace qv
