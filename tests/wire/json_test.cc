/*
 * Exercises the JSON layer: parsing under nesting limits and strict input rules, the wording used
 * to describe a found value, and writing that can fail. Several parse results are compared through
 * dump or key positions, so the order of an object's keys is part of what is checked.
 */
#include "wire/json.h"

#include <gtest/gtest.h>

#include <string>

namespace qev::wire {
namespace {

std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(ParseJson, DepthLimitCountsTheOutermostValue) {
  EXPECT_TRUE(parse_json(nested_arrays(127)));
  auto deep = parse_json(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(parse_json(nested_arrays(100000)));
  // max_depth is the number of nested arrays allowed: five pass and the sixth fails.
  EXPECT_TRUE(parse_json(nested_arrays(5), {.max_depth = 5}));
  EXPECT_FALSE(parse_json(nested_arrays(6), {.max_depth = 5}));
}

TEST(ParseJson, RefusesByteOrderMarkAndTrailingText) {
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(parse_json(" \n{} \r\n\t"));
  EXPECT_FALSE(parse_json("{} x"));
  EXPECT_FALSE(parse_json("{}{}"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("\"\xff\""));  // ill-formed UTF-8
  EXPECT_FALSE(parse_json("{\"a\":1,}"));
  // The number is too large for a double, which is a failure rather than infinity.
  EXPECT_FALSE(parse_json("1e400"));
}

// The second b replaces the value but keeps b's place ahead of a; the inner x is reduced to [3] by
// the same rule.
TEST(ParseJson, RepeatedKeysKeepLastValueAtFirstPlace) {
  auto j = parse_json(R"({"b":1,"a":2,"b":{"x":1,"x":[3]}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"b":{"x":[3]},"a":2})");

  auto refused = parse_json(R"({"b":1,"a":2,"b":3})", {.refuse_repeated_top_keys = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `b`");
  // Only the outermost object is watched.
  EXPECT_TRUE(parse_json(R"({"a":{"b":1,"b":2}})", {.refuse_repeated_top_keys = true}));
}

TEST(ParseJson, ManyKeysStayInOrderAndUnique) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // These keys repeat k17 and k4999, so the count stays 5000 and k4999 is still last.
  text += "\"k17\":\"last\",\"k4999\":0}";
  auto j = parse_json(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 5000u);
  EXPECT_EQ((*j)["k17"], "last");
  EXPECT_EQ(j->begin().key(), "k0");
  EXPECT_EQ(std::prev(j->end()).key(), "k4999");
}

// 18446744073709551615 is the largest unsigned 64-bit value; one more is held as floating point.
// 24.0 and 1e3 stay floating point although they are whole numbers.
TEST(DescribeJson, NamesWhatWasFound) {
  struct Case {
    std::string text, description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"70000", "integer `70000`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `18446744073709551616.0`"},
      {"24.0", "floating point `24.0`"},
      {"1e3", "floating point `1000.0`"},
      {"2.5", "floating point `2.5`"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.text);
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(describe_json(*j), c.description) << c.text;
  }
}

TEST(DumpJson, RefusesInvalidUtf8) {
  // A Json can be built from a string with any bytes; the UTF-8 check comes at writing, where
  // dump_json returns a failure.
  EXPECT_FALSE(dump_json(Json(std::string("\xff"))));
  EXPECT_EQ(dump_json(Json::parse(R"({"a":[1,"x"]})")).value(), R"({"a":[1,"x"]})");
}

}  // namespace
}  // namespace qev::wire
