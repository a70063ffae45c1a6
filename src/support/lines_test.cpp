#include "support/lines.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(LinesTest, SplitFollowsTheLineModel) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},     // a lone carriage return is part of the line
      {"a\r", {"a\r"}},         // and so is one at the very end without a line feed
      {"a\r\r\n", {"a\r"}},     // only the one directly before the line feed goes
      {"\tx: 1\r\n  y: 2", {"\tx: 1", "  y: 2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << "text: " << ::testing::PrintToString(std::string(c.text));
  }
}

TEST(LinesTest, JoinUsesSingleLineFeedsWithoutAFinalOne) {
  EXPECT_EQ(join_lines({}), "");
  EXPECT_EQ(join_lines({""}), "");
  EXPECT_EQ(join_lines({"a", "", "b"}), "a\n\nb");
  // A CRLF file comes back with line feeds only and loses its final line ending.
  EXPECT_EQ(join_lines(split_lines("a: 1\r\nb: 2\r\n")), "a: 1\nb: 2");
}

}  // namespace
}  // namespace tessaline
