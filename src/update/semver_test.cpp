/*
 * Tests parsing and ordering of semantic versions together: each version compared is first parsed
 * from text. The cases cover the order of precedence, ignored build metadata, refused input and
 * numbers too long for 64 bits.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

int sign_of(int value) { return (value > 0) - (value < 0); }

TEST(SemVerTest, OrdersByPrecedence) {
  // Each version sorts before the next one (the list of semver.org, plus numeric edges).
  const char* ordered[] = {
      "0.1.999",      "0.1.1077",     "0.1.1078-alpha", "0.1.1078-alpha.1", "0.1.1078-alpha.beta",
      "0.1.1078-beta", "0.1.1078-beta.2", "0.1.1078-beta.11", "0.1.1078-rc.1", "0.1.1078",
      "0.2.0",        "1.0.0",        "10.0.0",
  };
  // Compares neighbours in both directions, which also shows that swapping the arguments flips the
  // sign.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    Result<SemVer> a = parse_semver(ordered[i]);
    Result<SemVer> b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " / " << ordered[i + 1];
    EXPECT_EQ(compare_semver(*a, *b), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(compare_semver(*b, *a), 1) << ordered[i + 1] << " > " << ordered[i];
  }
}

TEST(SemVerTest, BuildMetadataDoesNotCount) {
  Result<SemVer> a = parse_semver("1.2.3+build.7");
  Result<SemVer> b = parse_semver("1.2.3");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compare_semver(*a, *b), 0);
  EXPECT_EQ(a->build, "build.7");
}

TEST(SemVerTest, RefusesWhatIsNotASemanticVersion) {
  // Some cases fail in a less obvious place. "1.2.-3" is cut at the dash, which leaves "1.2." with
  // an empty third number, and the last one has only digits but exceeds 64 bits.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.-3",
                           "99999999999999999999.0.0"}) {
    Result<SemVer> parsed = parse_semver(text);
    ASSERT_FALSE(parsed) << '"' << text << '"';
    EXPECT_EQ(parsed.error(), "not a semantic version: \"" + std::string(text) + "\"");
  }
}

TEST(SemVerTest, LongNumericIdentifiersCompareAsNumbers) {
  Result<SemVer> a = parse_semver("1.0.0-9");
  Result<SemVer> b = parse_semver("1.0.0-10");
  // Thirty digits would not fit a 64-bit number. Pre-release identifiers stay text, so this
  // parses, and it sorts after "10" because it is longer.
  Result<SemVer> c = parse_semver("1.0.0-123456789012345678901234567890");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(sign_of(compare_semver(*a, *b)), -1);
  EXPECT_EQ(sign_of(compare_semver(*b, *c)), -1);
}

}  // namespace
}  // namespace tessaline
