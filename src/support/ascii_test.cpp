#include "support/ascii.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("TesSALINE://Token/AbC-09_@[`{"), "tessaline://token/abc-09_@[`{");
  // Bytes of UTF-8 sequences and other non-letters stay as they are.
  EXPECT_EQ(ascii_lowercase("\xC3\x84Z\xE2\x80\xA8"), "\xC3\x84z\xE2\x80\xA8");
}

TEST(Ascii, ComparesWithoutRegardToCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool prefix;  // whether b is a prefix of a
  };
  const Case cases[] = {
      {"tessaline-app://SETUP", "TESSALINE-APP://setup", true, true},
      {"OPENAI_API_KEY=x", "openai_api_key=", false, true},
      {"openai", "openai_api_key=", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"@", "`", false, false},  // the bytes just below 'A' and 'a' are not letters
      {"\xC3\x84", "\xC3\xA4", false, false},  // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(starts_with_ignoring_ascii_case(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tessaline
