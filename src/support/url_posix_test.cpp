#include "support/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Domains on Linux go through UTS #46 with the URL Standard's options (tests/url compares many
// more with Node): the places where IDNA2008, or a check the standard turns off, would differ.
namespace tessaline {
namespace {

std::optional<std::string> host_of(std::string_view input) {
  std::optional<Url> url = parse_url(input);
  if (!url) return std::nullopt;
  return url->host;
}

TEST(UrlPosixTest, DomainsFollowNonTransitionalUts46) {
  const struct {
    std::string input;
    std::optional<std::string> host;
  } cases[] = {
      {"http://Stra\xc3\x9f" "e.de/", "xn--strae-oqa.de"},  // not "strasse.de"
      {"http://\xcf\x82.gr/", "xn--3xa.gr"},                // final sigma kept
      // Right-to-left labels follow the bidi rule, and so does every other label of their domain.
      {"http://\xd7\x90\xd7\x91\xd7\x92.example/", "xn--4dbcd.example"},
      {"http://\xd7\x90\xd7\x91\xd7\x92" "1a.example/", std::nullopt},
      {"http://\xd7\x90\xd7\x91\xd7\x92.1a/", std::nullopt},
      // A zero-width joiner between two Latin letters breaks the joiner rule.
      {"http://a\xe2\x80\x8d" "b.example/", std::nullopt},
      // IDNA2008 refuses symbols; UTS #46 maps and keeps them.
      {"http://\xf0\x9f\x92\xa9.la/", "xn--ls8h.la"},
      {"http://xn--ls8h.la/", "xn--ls8h.la"},
      {"http://\xe2\x84\xa1.com/", "tel.com"},  // the telephone sign maps to letters
      // CheckHyphens is off: hyphens at either end and in the third and fourth place.
      {"http://\xc3\xa9-.com/", "xn----9fa.com"},
      {"http://a\xc3\xa9--c.com/", "xn--a--c-bpa.com"},
      // No DNS length check: a long label, an empty one.
      {"http://" + std::string(70, 'a') + "\xc3\xa9.com/", "xn--" + std::string(70, 'a') + "-9eg.com"},
      {"http://a..\xc3\xa9/", "a..xn--9ca"},
      // UseSTD3ASCIIRules is off, so "_" passes; "<" is then refused by the URL host rules.
      {"http://\xc3\xa9_x.example/", "xn--_x-9ia.example"},
      {"http://\xc3\xa9<x.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.input), c.host) << c.input;
  // ASCII domains take the standard's shortcut, hyphens and all.
  EXPECT_EQ(host_of("http://ab--c.example/"), "ab--c.example");
  EXPECT_EQ(host_of("http://xn--caf-dma.ab--c.example/"), "xn--caf-dma.ab--c.example");
}

}  // namespace
}  // namespace tessaline
