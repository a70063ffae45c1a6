// The URL parser: serialising a parsed URL and parsing it again gives the same URL, and every
// route the dashboard windows take from a dashboard URL leads back to the dashboard's origin.

#include <optional>
#include <string>

#include "fuzz_check.h"
#include "support/dashboard_address.h"
#include "support/url.h"
#include "windows/routes.h"

using namespace tessaline;

namespace {

void check_route_stays_on_dashboard(const std::string& route) {
  const std::optional<Url> reopened = parse_url(std::string(kDashboardBaseUrl) + route);
  FUZZ_CHECK(reopened);
  FUZZ_CHECK(is_dashboard_url(*reopened));
  const std::optional<std::string> again = route_of(*reopened);
  FUZZ_CHECK(again && *again == route);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz_text(data, size);

  if (const std::optional<Url> url = parse_url(input)) {
    const std::string href = url->href();
    const std::optional<Url> reparsed = parse_url(href);
    FUZZ_CHECK(reparsed);
    FUZZ_CHECK(reparsed->href() == href);
    if (const std::optional<std::string> route = route_of(*url)) {
      FUZZ_CHECK(is_dashboard_url(*url));
      check_route_stays_on_dashboard(*route);
    }
  }

  // The input as a relative reference against a dashboard page, the way a link inside the
  // dashboard is resolved.
  static const Url base = *parse_url("http://127.0.0.1:9222/workshop/clients?x=1#top");
  if (const std::optional<Url> url = parse_url(input, &base)) {
    const std::optional<Url> reparsed = parse_url(url->href());
    FUZZ_CHECK(reparsed && reparsed->href() == url->href());
  }

  // A saved route that passes the check is reopened on the dashboard's origin.
  if (is_valid_route(input)) {
    const std::optional<Url> reopened = parse_url(std::string(kDashboardBaseUrl) + std::string(input));
    FUZZ_CHECK(reopened && is_dashboard_url(*reopened));
  }
  return 0;
}
