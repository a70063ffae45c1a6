/*
 * Checks the scheme parser, the list of openable schemes and the refusal line purely as string
 * functions, so nothing is opened while they run.
 */
#include "platform/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(BrowserTest, OnlyWebMailAndPhoneSchemesAreHandedOver) {
  struct Case {
    const char* url;
    const char* scheme;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.com/a b", "https", true},
      {"HTTP://EXAMPLE.COM", "http", true},
      {"mailto:someone@example.com", "mailto", true},
      {"Tel:+4912345", "tel", true},
      {"file:///etc/passwd", "file", false},
      {"javascript:alert(1)", "javascript", false},
      {"tessaline://token/abc", "tessaline", false},
      {"ms-settings:privacy", "ms-settings", false},
      {"httpx://example.com", "httpx", false},
      {" https://example.com", "", false},  // leading space: no scheme
      {"/relative/path", "", false},
      {"1http://x", "", false},
      {"no-colon-at-all", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
  }
}

TEST(BrowserTest, RefusalLineNamesTheSchemeButNeverTheRest) {
  EXPECT_EQ(refused_url_line("file:///home/me/secret-token-123"), "[shell] refused to open file: URL");
  EXPECT_EQ(refused_url_line("no scheme secret"), "[shell] refused to open a URL without a scheme");
  const std::string long_scheme(200, 'x');
  const std::string line = refused_url_line(long_scheme + ":payload");
  // With the scheme cut to 32 letters plus "...", the line has 8 + 16 + 35 + 5 = 64 characters;
  // uncut it would have 229.
  EXPECT_LT(line.size(), 80u);
  EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("payload")));
}

}  // namespace
}  // namespace tessaline
