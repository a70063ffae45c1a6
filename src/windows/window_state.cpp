#include "windows/window_state.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/json_parse.h"
#include "windows/routes.h"

namespace tessaline {
namespace {


std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

// The routes and focused position of the JSON form; a malformed file gives no routes.
void read_json_form(std::string_view text, std::vector<std::string>& routes,
                    std::size_t& focused) {
  // Twenty routes of at most 2048 bytes are restored; a file far beyond that is not ours.
  constexpr JsonLimits kStateLimits{4u << 20, 16};
  const Result<Json> parsed = parse_json(text, kStateLimits);
  if (!parsed || !parsed->is_object()) return;
  const Json& doc = *parsed;
  const auto saved_routes = doc.find("routes");
  if (saved_routes != doc.end() && saved_routes->is_array()) {
    for (const Json& route : *saved_routes) {
      if (route.is_string()) routes.push_back(route.get<std::string>());
    }
  }
  const auto saved_focus = doc.find("focused");
  // A negative integer parses as signed and a fraction as a float; both count as 0.
  if (saved_focus != doc.end() && saved_focus->is_number_unsigned()) {
    const auto value = saved_focus->get<std::uint64_t>();
    focused = value > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(value);
  }
}

}  // namespace

bool is_dashboard_label(std::string_view label) {
  return label == "main" || label.starts_with("main-");
}

std::string window_state_json(const std::vector<WindowEntry>& entries,
                              std::string_view focused_label) {
  std::size_t focused = 0;
  Json routes = Json::array();
  bool found = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    routes.push_back(entries[i].route);
    if (!found && !focused_label.empty() && entries[i].label == focused_label) {
      focused = i;
      found = true;
    }
  }
  // The member order is part of the format; write the object by hand rather than rely on the
  // library's key order.
  return "{\"focused\":" + std::to_string(focused) + ",\"routes\":" +
         routes.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

SavedWindows parse_window_state(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::vector<std::string> routes;
  std::size_t focused = 0;
  if (trimmed.starts_with("{")) {
    read_json_form(trimmed, routes, focused);
  } else if (!trimmed.empty()) {
    routes.emplace_back(trimmed);  // the older form: one route as plain text
  }

  SavedWindows saved;
  for (std::string& route : routes) {
    if (saved.routes.size() == kMaxRestoredWindows) break;
    if (is_valid_route(route)) saved.routes.push_back(std::move(route));
  }
  if (saved.routes.empty()) {
    saved.routes.emplace_back(kDefaultRoute);
    return saved;
  }
  saved.focused = std::min(focused, saved.routes.size() - 1);
  return saved;
}

}  // namespace tessaline
