#pragma once

// Domain-to-ASCII of one domain label, by the platform's own IDNA library: libidn2 with UTS #46
// non-transitional processing on Linux, the system's IdnToAscii on Windows. Internal to
// support/url; use parse_url instead.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::url_detail {

// The ASCII form of one label (UTF-8, no dots): mapped (case folded, width and compatibility
// forms), normalised and validated, then Punycode-encoded with the "xn--" prefix when it is not
// ASCII; an "xn--" label must decode to a valid label. Empty for a label that maps to nothing
// (a soft hyphen alone). nullopt when the library refuses the label. The libraries follow
// IDNA2008 validity, which is stricter than the URL Standard in a few places (see url.h).
// Safe to call from any thread.
std::optional<std::string> idna_label_to_ascii(std::string_view label);

}  // namespace tessaline::url_detail
