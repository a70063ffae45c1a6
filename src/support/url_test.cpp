#include "support/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The bulk of the parser's cases run against Node's URL in tests/url; these cover the record's
// fields, which the href alone does not show, and the behaviour that callers rely on.
namespace tessaline {
namespace {

std::optional<std::string> href_of(std::string_view input, std::string_view base = {}) {
  std::optional<Url> base_url;
  if (!base.empty()) base_url = parse_url(base);
  std::optional<Url> url = parse_url(input, base_url ? &*base_url : nullptr);
  if (!url) return std::nullopt;
  return url->href();
}

TEST(UrlTest, SplitsAUrlIntoItsFields) {
  std::optional<Url> url = parse_url("  HTTP://us%65r:p@ss@Example.COM:8080/a/./b/../c d?x=1 2#frag ment\n");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c%20d"}));
  EXPECT_EQ(url->pathname(), "/a/c%20d");
  EXPECT_EQ(url->query, "x=1%202");
  EXPECT_EQ(url->fragment, "frag%20ment");
  EXPECT_FALSE(url->opaque_path);
}

TEST(UrlTest, KeepsAnEmptyQueryOrFragmentApartFromAMissingOne) {
  std::optional<Url> bare = parse_url("http://h/p");
  std::optional<Url> empty = parse_url("http://h/p?#");
  ASSERT_TRUE(bare && empty);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->href(), "http://h/p?#");
}

TEST(UrlTest, DropsOnlyTheSchemesDefaultPort) {
  EXPECT_FALSE(parse_url("http://h:80/")->port);
  EXPECT_FALSE(parse_url("https://h:443/")->port);
  EXPECT_EQ(parse_url("http://h:443/")->port, 443);
  EXPECT_EQ(parse_url("http://h:9222")->port, 9222);
  EXPECT_EQ(parse_url("sc://h:80/")->port, 80);
}

TEST(UrlTest, OpaquePathsAndEmptyHosts) {
  std::optional<Url> mail = parse_url("mailto:Someone <a@b>?subject=x");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->host);
  EXPECT_EQ(mail->opaque_path, "Someone <a@b>");
  EXPECT_EQ(mail->pathname(), "Someone <a@b>");
  EXPECT_EQ(mail->query, "subject=x");

  std::optional<Url> file = parse_url("file:///C|/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host, "");
  EXPECT_EQ(file->path, (std::vector<std::string>{"C:", "x"}));
}

struct HrefCase {
  const char* input;
  const char* base;
  const char* href;  // nullptr: failure
};

TEST(UrlTest, ParsesTheCasesCallersMeet) {
  const HrefCase cases[] = {
      {"http://127.0.0.1:9222", "", "http://127.0.0.1:9222/"},
      {"http://127.0.0.1:9222/a b/<c>?d e#f g", "", "http://127.0.0.1:9222/a%20b/%3Cc%3E?d%20e#f%20g"},
      {"http://0x7f.1:9222/", "", "http://127.0.0.1:9222/"},
      {"http://2130706433/", "", "http://127.0.0.1/"},
      {"http://[0:0::ffff:127.0.0.1]/", "", "http://[::ffff:7f00:1]/"},
      {"http://h/a/%2E%2e/b/.%2e/c", "", "http://h/c"},
      {"http:\\\\h\\a\\..\\b", "", "http://h/b"},
      {"../../x?q", "http://h/a/b/c", "http://h/x?q"},
      {"//other/p", "https://h/a", "https://other/p"},
      {"#f", "mailto:x@y", "mailto:x@y#f"},
      {"D|/x", "file:///C:/dir/file", "file:///D:/x"},
      {"..", "file:///C:/", "file:///C:/"},
      {"sc:/.//p", "", "sc:/.//p"},
      {"http://h/\xff\xc3", "", "http://h/%EF%BF%BD%EF%BF%BD"},
      {"x", "", nullptr},
      {"x", "mailto:x@y", nullptr},
      {"http://", "", nullptr},
      {"http://u@/", "", nullptr},
      {"http://h:65536/", "", nullptr},
      {"http://h:8o/", "", nullptr},
      {"http://1.2.3.256/", "", nullptr},
      {"http://a.b.0x100000000/", "", nullptr},
      {"http://[1::2::3]/", "", nullptr},
      {"http://a%2Fb/", "", nullptr},
      {"sc://a b/", "", nullptr},
  };
  for (const HrefCase& c : cases) {
    std::optional<std::string> href = href_of(c.input, c.base);
    if (c.href == nullptr) {
      EXPECT_FALSE(href) << c.input << " gave " << href.value_or("");
    } else {
      EXPECT_EQ(href, std::optional<std::string>(c.href)) << c.input << " against " << c.base;
    }
  }
}

TEST(UrlTest, ParsingAnHrefAgainGivesTheSameHref) {
  const char* inputs[] = {
      "sc:/..//p",  "sc://h/a/..//b", "file:///C:/a/../..", "file://localhost/x", "http://[1:0:0:2::]/",
      "mailto:a b", "http://h/%zz?%#%",  "http://u:@h/",       "ws://h:80/",          "sc:/.",
  };
  for (const char* input : inputs) {
    std::optional<std::string> first = href_of(input);
    ASSERT_TRUE(first) << input;
    EXPECT_EQ(href_of(*first), first) << input;
  }
}

// Internationalised domains go through the platform's IDNA library; these cases come out the
// same on Linux and Windows (tests/url compares many more with Node on Linux).
TEST(UrlTest, InternationalisedDomainsBecomeAscii) {
  const struct {
    const char* input;
    std::optional<std::string> href;
  } cases[] = {
      {"https://\xc3\xb8rsted-terapi.dk/", "https://xn--rsted-terapi-ujb.dk/"},
      {"https://\xc3\x98RSTED.dk/om", "https://xn--rsted-uua.dk/om"},
      {"http://caf%C3%A9.example/", "http://xn--caf-dma.example/"},
      {"http://xn--nicode-2ya.example/", "http://xn--nicode-2ya.example/"},
      {"http://XN--CAF-DMA.Example/", "http://xn--caf-dma.example/"},
      // Full-width letters and the ideographic full stop are mapped, label by label.
      {"http://\xef\xbc\xa1\xef\xbc\xa2\xe3\x80\x82" "com/", "http://ab.com/"},
      // Punycode that does not decode to a valid label.
      {"http://xn--zz.example/", std::nullopt},
      {"http://xn--a.example/", std::nullopt},
      {"http://xn--.example/", std::nullopt},
      // A label that maps to nothing leaves an empty host.
      {"http://\xc2\xad/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(href_of(c.input), c.href) << c.input;
  // Opaque hosts of other schemes are not domains.
  EXPECT_EQ(href_of("sc://caf\xc3\xa9/"), "sc://caf%C3%A9/");
}

// Node 20's URL departs from the current URL Standard on these inputs; the parser follows the
// standard. (tests/url has the later changes as known departures too.)
TEST(UrlTest, FollowsTheStandardWhereNodeDoesNot) {
  struct Case {
    const char* input;
    const char* base;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      // A ".." that empties a non-special path leaves one empty segment behind.
      {"sc:/..", "", "sc:/"},
      {"sc:/%2e%2e", "", "sc:/"},
      {"sc://h/..", "", "sc://h/"},
      {"..", "sc:/a", "sc:/"},
      // Against a base with an opaque path only a reference that begins with "#" resolves.
      {"x#f", "mailto:x", std::nullopt},
      // "C:x" only looks like a drive letter, so ".." removes it.
      {"file:///C:x/..", "", "file:///"},
      // "^" is in the path percent-encode set (and stays as it is in a query or fragment).
      {"http://h/a^b?c^d#e^f", "", "http://h/a%5Eb?c^d#e^f"},
      {"sc:/^", "", "sc:/%5E"},
      {"^x", "http://h/a/", "http://h/a/%5Ex"},
      // A space that ends an opaque path before "?" or "#" is encoded, the others are not.
      {"sc:a b ?q", "", "sc:a b%20?q"},
      {"mailto:x  #f", "", "mailto:x %20#f"},
  };
  for (const Case& c : cases) EXPECT_EQ(href_of(c.input, c.base), c.href) << c.input << " against " << c.base;
}

}  // namespace
}  // namespace tessaline
