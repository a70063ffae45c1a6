/*
 * Recognises dashboard URLs, reduces them to a route and decides whether saved text may serve as
 * one; the functions hold no state.
 */
#include "windows/routes.h"

#include "support/dashboard_address.h"
#include "support/url.h"

namespace tessaline {
namespace {

constexpr std::size_t kRouteLimit = 2048;

}  // namespace

bool is_dashboard_url(const Url& url) {
  return url.scheme == "http" && url.host == kDashboardHost && url.port == kDashboardPort;
}

std::optional<std::string> route_of(const Url& url) {
  if (!is_dashboard_url(url)) return std::nullopt;
  std::string route = url.pathname();
  // Only the path is compared, so "/workshop?x=3" gives "/workshop" while "/workshop/?x=3" keeps
  // its query.
  if (route == kDefaultRoute) return route;
  // A query that is present but empty still adds its mark, so "/a?#" comes back unchanged.
  if (url.query) route += "?" + *url.query;
  if (url.fragment) route += "#" + *url.fragment;
  return route;
}

bool is_valid_route(std::string_view route) {
  if (route.empty() || route.front() != '/') return false;
  if (route == "/") return true;
  if (route.starts_with("//")) return false;
  if (route.find("://") != std::string_view::npos) return false;
  return route.size() <= kRouteLimit;
}

}  // namespace tessaline
