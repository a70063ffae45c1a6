#pragma once

// Where the practice dashboard's server answers: the one home of its address and port.

#include <cstdint>
#include <string_view>

namespace tessaline {

inline constexpr std::string_view kDashboardHost = "127.0.0.1";
inline constexpr std::uint16_t kDashboardPort = 9222;
// Dashboard windows open this base immediately followed by a route; the base alone parses to
// the route "/".
inline constexpr std::string_view kDashboardBaseUrl = "http://127.0.0.1:9222";

namespace detail {
constexpr bool base_url_names(std::string_view url, std::string_view host, std::uint16_t port) {
  std::string_view rest = url;
  if (!rest.starts_with("http://")) return false;
  rest.remove_prefix(7);
  if (!rest.starts_with(host)) return false;
  rest.remove_prefix(host.size());
  if (!rest.starts_with(':')) return false;
  rest.remove_prefix(1);
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return !rest.empty() && value == port;
}
}  // namespace detail
static_assert(detail::base_url_names(kDashboardBaseUrl, kDashboardHost, kDashboardPort),
              "the base URL must name the dashboard's host and port");

}  // namespace tessaline
