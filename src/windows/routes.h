#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/dashboard_address.h"

namespace tessaline {

struct Url;


// The route a dashboard window opens when a URL gives none, and when nothing valid was saved.
inline constexpr std::string_view kDefaultRoute = "/workshop";

// True when url is a page of the dashboard server: scheme exactly "http", host exactly
// "127.0.0.1" and the port given as 9222. "https", "localhost" or a missing port do not qualify.
bool is_dashboard_url(const Url& url);

// The route of a dashboard URL: its path, then "?" and the query when it has one, then "#" and
// the fragment when it has one; "/workshop" drops both. Nothing for any other URL.
std::optional<std::string> route_of(const Url& url);

// Whether a saved route may be reopened: it begins with a single "/", holds no "://" and is at
// most 2048 bytes long. "/" alone is valid.
bool is_valid_route(std::string_view route);

}  // namespace tessaline
