/*
 * Checks repair and trimming against literal byte strings. The repair cases fix how many
 * replacements a malformed run yields, which depends on where the decoder gives up and starts
 * reading afresh.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaline {
namespace {

TEST(Utf8LossyTest, InvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal after \xFF is split because a hex escape would otherwise take the b as another
  // digit. E0 80 AF yields three replacements: 80 is outside the range E0 allows, so each byte
  // fails on its own.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8C\xBF", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8C\xBF"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                       // stray continuation bytes
      {"\xC0\xAF", r + r},                       // overlong lead byte
      {"\xE0\x80\xAF", r + r + r},               // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},               // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xE2\x80", r},                           // truncated at the end: one replacement
      {"\xE2\x80" "x", r + "x"},
      {"\xF0\x9F\x8C", r},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8LossyTest, TrimRemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_ascii_space("  2.1.347 (Claude Code)\r\n"), "2.1.347 (Claude Code)");
  EXPECT_EQ(trim_ascii_space("\t\v\f \n"), "");
  EXPECT_EQ(trim_ascii_space("a b"), "a b");
  EXPECT_EQ(trim_ascii_space(""), "");
}

}  // namespace
}  // namespace tessaline
