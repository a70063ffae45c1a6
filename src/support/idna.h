#pragma once

// Domain-to-ASCII by the platform's IDNA library: ICU's UTS #46 processing on Linux, the
// system's IdnToAscii on Windows. Internal to support/url; use parse_url instead.

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::url_detail {

// The ASCII form of a domain (UTF-8, labels separated by "." or one of the full stops UTS #46
// maps to it): each label mapped (case folded, width and compatibility forms), normalised and
// validated, then Punycode-encoded with the "xn--" prefix when it is not ASCII; an "xn--" label
// must decode to a valid label. A label that maps to nothing (a soft hyphen alone) is empty.
// nullopt when the library refuses the domain.
//
// On Linux this is UTS #46 ToASCII with the URL Standard's options: non-transitional, CheckBidi
// and CheckJoiners on, CheckHyphens and UseSTD3ASCIIRules off, no DNS length check. Windows has
// no such conversion built in; there each label goes through IdnToAscii, which applies IDNA2008
// validity (see url.h). Safe to call from any thread.
std::optional<std::string> idna_domain_to_ascii(std::string_view domain);

}  // namespace tessaline::url_detail
