// The window-state file: whatever `last_route` holds, the restore gets 1 to 20 valid routes that
// open on the dashboard's origin and a focused position among them; writing that set back and
// reading it again gives the same set.

#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "support/dashboard_address.h"
#include "support/url.h"
#include "support/utf8.h"
#include "windows/routes.h"
#include "windows/window_state.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const SavedWindows saved = parse_window_state(fuzz_text(data, size));
  FUZZ_CHECK(!saved.routes.empty() && saved.routes.size() <= kMaxRestoredWindows);
  FUZZ_CHECK(saved.focused < saved.routes.size());

  bool all_text = true;
  std::vector<WindowEntry> entries;
  for (const std::string& route : saved.routes) {
    FUZZ_CHECK(is_valid_route(route));
    const std::optional<Url> url = parse_url(std::string(kDashboardBaseUrl) + route);
    FUZZ_CHECK(url && is_dashboard_url(*url));
    all_text = all_text && is_valid_utf8(route);
    entries.push_back({"main-" + std::to_string(entries.size() + 1), route});
  }

  // The file is JSON text: a route that is not UTF-8 cannot be written back as it was.
  if (all_text) {
    const std::string written = window_state_json(entries, entries[saved.focused].label);
    FUZZ_CHECK(parse_window_state(written) == saved);
  }
  return 0;
}
