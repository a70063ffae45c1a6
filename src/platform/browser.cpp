/*
 * Decides from a URL's scheme alone whether it may leave the host, and words the line for one that
 * may not. Both answers rest on url_scheme, so they agree on what counts as a scheme.
 */
#include "platform/browser.h"

#include <array>

#include "support/ascii.h"
#include "support/log.h"

namespace tessaline {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string url_scheme(std::string_view url) {
  if (url.empty() || !is_ascii_alpha(url[0])) return {};
  std::string scheme;
  for (char c : url) {
    if (c == ':') return scheme;
    // A character no scheme can hold, met before the first colon, rejects the whole text: "a/b:c"
    // stops at '/' and gives "", not "a".
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += ascii_lower(c);
  }
  return {};  // no colon at all
}

bool is_openable_url(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kOpenable = {"http", "https", "mailto", "tel"};
  const std::string scheme = url_scheme(url);
  for (std::string_view allowed : kOpenable) {
    if (scheme == allowed) return true;
  }
  return false;
}

std::string refused_url_line(std::string_view url) {
  constexpr std::size_t kMaxSchemeShown = 32;
  std::string scheme = url_scheme(url);
  if (scheme.empty()) return tagged_line(LogTag::kShell, "refused to open a URL without a scheme");
  // The scheme comes from the caller's URL and has no length limit of its own.
  if (scheme.size() > kMaxSchemeShown) scheme = scheme.substr(0, kMaxSchemeShown) + "...";
  return tagged_line(LogTag::kShell, "refused to open " + scheme + ": URL");
}

}  // namespace tessaline
