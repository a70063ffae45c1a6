#include "support/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// libidn2's answers where they matter: non-transitional mapping and the bidi rule agree with the
// URL Standard (tests/url has them against Node); its IDNA2008 checks are stricter than the
// standard in the places url.h names.
namespace tessaline {
namespace {

std::optional<std::string> host_of(std::string_view input) {
  std::optional<Url> url = parse_url(input);
  if (!url) return std::nullopt;
  return url->host;
}

TEST(UrlPosixTest, Libidn2FollowsNonTransitionalProcessing) {
  EXPECT_EQ(host_of("http://Stra\xc3\x9f" "e.de/"), "xn--strae-oqa.de");  // not "strasse.de"
  EXPECT_EQ(host_of("http://\xcf\x82.gr/"), "xn--3xa.gr");                 // final sigma kept
  // Right-to-left labels must follow the bidi rule.
  EXPECT_EQ(host_of("http://\xd7\x90\xd7\x91\xd7\x92.example/"), "xn--4dbcd.example");
  EXPECT_EQ(host_of("http://\xd7\x90\xd7\x91\xd7\x92" "1a.example/"), std::nullopt);
  // A zero-width joiner between two Latin letters breaks the joiner rule.
  EXPECT_EQ(host_of("http://a\xe2\x80\x8d" "b.example/"), std::nullopt);
}

TEST(UrlPosixTest, IsStricterThanTheStandardWhereIdna2008Is) {
  // The URL Standard accepts each of these (Node gives xn--ls8h.la, xn----9fa.com and so on);
  // IDNA2008 does not, and a refused link is the safe way to differ.
  const char* refused[] = {
      "http://\xf0\x9f\x92\xa9.la/",  // an emoji
      "http://xn--ls8h.la/",          // the same in Punycode
      "http://\xc3\xa9-.com/",        // a hyphen at the end of a non-ASCII label
      "http://a\xc3\xa9--c.com/",     // "--" in the third and fourth place
  };
  for (const char* input : refused) EXPECT_EQ(host_of(input), std::nullopt) << input;
  // ASCII labels keep the standard's shortcut, hyphens and all.
  EXPECT_EQ(host_of("http://ab--c.example/"), "ab--c.example");
  EXPECT_EQ(host_of("http://xn--caf-dma.ab--c.example/"), "xn--caf-dma.ab--c.example");
}

}  // namespace
}  // namespace tessaline
