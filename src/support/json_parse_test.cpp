#include "support/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline {
namespace {

using Json = nlohmann::json;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParseTest, NestingDepthCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"42", 0},
      {"[]", 1},
      {"{}", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {"[[],[[]],[]]", 3},
      // Brackets inside strings, also after escaped quotes and backslashes, do not count.
      {R"(["[[[", "{{{"])", 1},
      {R"(["\"[[[", "\\", [1]])", 2},
      {R"({"k\\":"]]]","v":[[["\"]"]]]})", 4},
      // Stray closing brackets never lower the count below zero.
      {"]]]][[", 2},
      // An unterminated string hides everything after it.
      {R"([" [[[[)", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_nesting_depth(c.text, 1000), c.depth) << c.text;
  }
  // The scan stops as soon as it knows the limit is passed.
  EXPECT_EQ(json_nesting_depth(nested(100000), 10), 11u);
}

TEST(JsonParseTest, LimitsAreCheckedBeforeParsing) {
  const JsonLimits limits{64, 4};
  JsonParseError why;

  Result<Json> at_limit = parse_json(nested(4, '[', ']'), limits, &why);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(why.kind, JsonFailure::kNone);

  Result<Json> too_deep = parse_json(R"({"a":[[[[]]]]})", limits, &why);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(why.kind, JsonFailure::kTooDeep);
  EXPECT_EQ(too_deep.error(), "the JSON text nests deeper than 4 levels");

  Result<Json> too_large = parse_json("\"" + std::string(63, 'x') + "\"", limits, &why);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(why.kind, JsonFailure::kTooLarge);
  EXPECT_EQ(too_large.error(), "the JSON text is larger than 64 bytes");
  EXPECT_TRUE(parse_json("\"" + std::string(62, 'x') + "\"", limits));
}

TEST(JsonParseTest, ParserFailuresKeepTheirDescriptionAndPosition) {
  const JsonLimits limits{1 << 20, 64};
  JsonParseError why;
  Result<Json> syntax = parse_json("{\"a\": 1,\n  }", limits, &why);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(why.kind, JsonFailure::kSyntax);
  EXPECT_EQ(why.byte, 12u);
  EXPECT_EQ(syntax.error().rfind("parse error at line 2, column 3: syntax error while parsing object key", 0), 0u)
      << syntax.error();

  Result<Json> range = parse_json("[1e999]", limits, &why);
  ASSERT_FALSE(range);
  EXPECT_EQ(why.kind, JsonFailure::kOutOfRange);
  EXPECT_EQ(range.error(), "number overflow parsing '1e999'");

  Result<Json> fine = parse_json(R"({"b":[1,"[",{"c":null}]})", limits, &why);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, Json::parse(R"({"b":[1,"[",{"c":null}]})"));
}

TEST(JsonParseTest, DocumentsHundredsOfThousandsDeepAreRefusedNotParsed) {
  // Deep enough to end the process if a document were built and then copied or written out.
  const JsonLimits limits{8u << 20, 512};
  for (const std::string& text : {nested(300000), nested(300000, '{', '}'),
                                  "{\"a\":" + nested(200000) + "}"}) {
    JsonParseError why;
    Result<Json> parsed = parse_json(text, limits, &why);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(why.kind, JsonFailure::kTooDeep);
  }
}

}  // namespace
}  // namespace tessaline
