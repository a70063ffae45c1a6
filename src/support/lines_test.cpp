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

TEST(LinesTest, KeepingEndsGivesTheTextBackAndAppendsInTheFilesStyle) {
  struct Case {
    const char* text;
    std::vector<Line> lines;
    const char* appended;  // the text after append_line(lines, "N=1")
  };
  const Case cases[] = {
      {"", {}, "N=1"},
      {"a", {{"a", ""}}, "a\nN=1"},
      {"a\n", {{"a", "\n"}}, "a\nN=1\n"},
      {"a\r\nb", {{"a", "\r\n"}, {"b", ""}}, "a\r\nb\r\nN=1"},
      {"a\r\nb\r\n", {{"a", "\r\n"}, {"b", "\r\n"}}, "a\r\nb\r\nN=1\r\n"},
      // Trailing blank lines are lines of their own.
      {"a\n\n\n", {{"a", "\n"}, {"", "\n"}, {"", "\n"}}, "a\n\n\nN=1\n"},
      // A mixed file: each line keeps its own end; an appended line takes the first one's.
      {"a\r\nb\nc", {{"a", "\r\n"}, {"b", "\n"}, {"c", ""}}, "a\r\nb\nc\r\nN=1"},
      // A carriage return at the very end stays in its line.
      {"a\rb\r", {{"a\rb\r", ""}}, "a\rb\r\r\nN=1"},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    std::vector<Line> lines = split_lines_keeping_ends(text);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(text);
    EXPECT_EQ(join_lines_keeping_ends(lines), text);
    append_line(lines, "N=1");
    EXPECT_EQ(join_lines_keeping_ends(lines), c.appended) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tessaline
