/*
 * Checks that dashboard URLs are told apart from near misses, that routes are taken from them
 * correctly, and that valid saved routes stay on the dashboard server when reopened. URLs go
 * through parse_url first, so these tables exercise the parser and the route functions together.
 * Plain route strings are tested directly against is_valid_route.
 */
#include "windows/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/url.h"

namespace tessaline {
namespace {

// A URL that fails to parse and one outside the dashboard both give nullopt, so a case expecting
// nullopt does not tell them apart.
std::optional<std::string> route_of_text(const std::string& text) {
  std::optional<Url> url = parse_url(text);
  if (!url) return std::nullopt;
  return route_of(*url);
}

TEST(RoutesTest, RecognisesOnlyTheDashboardServer) {
  const struct {
    const char* url;
    bool dashboard;
  } cases[] = {
      {"http://127.0.0.1:9222", true},
      {"http://127.0.0.1:9222/clients/7?x#y", true},
      {"HTTP://127.0.0.1:9222/", true},
      {"https://127.0.0.1:9222/", false},
      {"http://localhost:9222/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:9223/", false},
      {"http://127.0.0.2:9222/", false},
      {"http://[::1]:9222/", false},
      {"ws://127.0.0.1:9222/", false},
      {"sc://127.0.0.1:9222/", false},
  };
  for (const auto& c : cases) {
    std::optional<Url> url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_dashboard_url(*url), c.dashboard) << c.url;
  }
}

TEST(RoutesTest, RouteIsPathQueryAndFragment) {
  const struct {
    const char* url;
    std::optional<std::string> route;
  } cases[] = {
      {"http://127.0.0.1:9222/workshop?x=3#top", "/workshop"},
      {"http://127.0.0.1:9222/clients?id=4#notes", "/clients?id=4#notes"},
      {"https://127.0.0.1:9222/clients?id=4#notes", std::nullopt},
      {"http://localhost:9222/clients", std::nullopt},
      {"http://127.0.0.1:9222", "/"},
      {"http://127.0.0.1:9222/clients/7", "/clients/7"},
      {"http://127.0.0.1:9222/workshop/?x=3", "/workshop/?x=3"},
      {"http://127.0.0.1:9222/a?#", "/a?#"},
      {"http://127.0.0.1:9222/a#", "/a#"},
      {"http://127.0.0.1:9222/a b?c d#e f", "/a%20b?c%20d#e%20f"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_of_text(c.url), c.route) << c.url;
}

// Restore builds its URLs by appending saved routes to the base; whatever a valid route holds, the
// host is already read, so the result parses and stays on the dashboard server.
TEST(RoutesTest, ValidRoutesAppendedToTheBaseStayOnTheDashboard) {
  const char* routes[] = {
      "/",         "/workshop",     "/a b/c d",  "/<script>\"'`", "/%zz/%",  "/../../..", "/\\evil.example",
      "/@evil",    "/a?b?c#d#e",    "/?#",       "/caf\xc3\xa9",  "/\xff",   "/a\tb\nc",  "/:9223",
  };
  // The slash that opens a route ends the host and port, so "/@evil" and "/:9223" are read as path
  // text.
  for (const char* route : routes) {
    ASSERT_TRUE(is_valid_route(route)) << route;
    std::optional<Url> url = parse_url(std::string(kDashboardBaseUrl) + route);
    ASSERT_TRUE(url) << route;
    EXPECT_TRUE(is_dashboard_url(*url)) << route;
    std::optional<std::string> reopened = route_of(*url);
    ASSERT_TRUE(reopened) << route;
    // Parsing may rewrite a route, as a space becomes %20, so the leading slash is compared rather
    // than the whole text.
    EXPECT_EQ(reopened->front(), '/') << route;
  }
}

TEST(RoutesTest, ValidRoutes) {
  const struct {
    std::string route;
    bool valid;
  } cases[] = {
      {"", false},
      {"workshop", false},
      {"http://evil.example/", false},
      {"/", true},
      {"/workshop", true},
      {"/clients/3", true},
      {"//evil.example", false},
      {"///", false},
      {"/a//b", true},
      {"/x?next=http://evil.example", false},
      {"/a:/b", true},
      {"/" + std::string(2047, 'a'), true},
      {"/" + std::string(2048, 'a'), false},
  };
  // The length limit is inclusive: a slash and 2047 letters make 2048 bytes and pass, one letter
  // more fails. The message is cut to 40 characters because of those long routes.
  for (const auto& c : cases) EXPECT_EQ(is_valid_route(c.route), c.valid) << c.route.substr(0, 40);
}

TEST(RoutesTest, DefaultRouteIsValidAndTheBaseParses) {
  // parse_window_state falls back to this route without checking it, so it has to be valid by
  // itself.
  EXPECT_TRUE(is_valid_route(kDefaultRoute));
  EXPECT_EQ(route_of_text(std::string(kDashboardBaseUrl) + std::string(kDefaultRoute)), "/workshop");
}

}  // namespace
}  // namespace tessaline
