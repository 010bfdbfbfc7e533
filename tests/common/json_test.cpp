/*
 * Checks the JSON helpers that turn loosely typed values into whole numbers and truth values,
 * write JSON as ASCII text and parse it with bounded nesting. Most tests parse literal JSON text
 * and hand it to one helper, comparing the answer with a table or a fixed string. The last test
 * goes through parse_json, whose refusals come back as a result with an error text. The tests
 * share no state.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(WholeNumber, ConvertsAndRefusesAsTheDelaysNeed) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  // A number's fraction is cut toward zero, so -7.9 gives -7, while a text with a fraction is
  // refused. One past INT64_MAX is refused, not wrapped, both as text and as an unsigned number.
  const Case cases[] = {
      {"120.9", 120},        {"-7.9", -7},          {"0", 0},
      {"true", 1},           {"false", 0},          {"\"250\"", 250},
      {"\" -12 \"", -12},    {"\"+5\"", 5},         {"\"\\t42\\n\"", 42},
      {"9223372036854775807", INT64_MAX},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"\"1.5\"", std::nullopt},  {"\"abc\"", std::nullopt}, {"\"\"", std::nullopt},
      {"\"-\"", std::nullopt},    {"\"1 2\"", std::nullopt}, {"\"0x10\"", std::nullopt},
      {"\"9223372036854775808\"", std::nullopt},              {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},    {"null", std::nullopt},    {"[]", std::nullopt},
      {"{}", std::nullopt},       {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_whole(Json::parse(c.json)), c.expected) << c.json;
}

TEST(TruthValue, FalseOnlyForTheBlankValues) {
  for (const char* blank : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(truthy(Json::parse(blank))) << blank;
  // A text counts by being non-empty, not by what it says, and an array by having an element.
  for (const char* set : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "[0]", "{\"a\":null}"})
    EXPECT_TRUE(truthy(Json::parse(set))) << set;
}

TEST(Blank, AbsentMembersAndNonObjectsAreBlank) {
  Json obj = Json::parse(R"({"a": 0, "b": "x", "c": null})");
  EXPECT_TRUE(member_blank(obj, "a"));
  EXPECT_FALSE(member_blank(obj, "b"));
  EXPECT_TRUE(member_blank(obj, "c"));
  EXPECT_TRUE(member_blank(obj, "missing"));
  EXPECT_TRUE(member_blank(Json::array({1}), "a"));
}

TEST(DumpAscii, WritesTheControlApisForm) {
  std::string not_found = dump_ascii(Json{{"error", "404"}});
  EXPECT_EQ(not_found, R"({"error": "404"})");
  EXPECT_EQ(not_found.size(), 16u);

  // The emoji lies beyond 16 bits, so it is written as a surrogate pair of two escapes.
  Json mixed = Json::parse(R"({"z": [1, 2.5, {"b": null}], "a": "não 😀", "e": {}, "l": []})");
  EXPECT_EQ(dump_ascii(mixed), R"({"z": [1, 2.5, {"b": null}], "a": "n\u00e3o \ud83d\ude00", "e": {}, "l": []})")
      << "members keep their order; non-ASCII is escaped";
}

TEST(ParseJson, RefusesNestingBeyondTheLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  auto deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_FALSE(deep.error().empty());
  EXPECT_FALSE(parse_json(nested(100000))) << "a deep body is refused, not recursed into";
  EXPECT_FALSE(parse_json("{"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_EQ(*parse_json(R"({"b": 1, "a": 2})"), Json::parse(R"({"b": 1, "a": 2})"));
}

}  // namespace
}  // namespace velmora
