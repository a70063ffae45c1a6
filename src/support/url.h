#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// A parsed URL, following the WHATWG URL Standard's URL record. Every text field holds ASCII only:
// the parser percent-encodes whatever else the input carried.
struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded; empty when absent
  std::string password;  // percent-encoded; empty when absent
  // The serialised host: a lower-case domain, a dotted IPv4 address, "[" IPv6 "]", an opaque host
  // of a non-special URL, or the empty host. Absent for URLs such as "mailto:x" or "sc:/p".
  std::optional<std::string> host;
  // Absent when the input gave none or gave the scheme's default port (80 for http, ...).
  std::optional<std::uint16_t> port;
  // Path segments, each already percent-encoded; unused when the URL has an opaque path.
  std::vector<std::string> path;
  // The opaque path of a non-special URL without "/" after the scheme ("mailto:a@b" has "a@b").
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;     // without the "?"; present but empty for a trailing "?"
  std::optional<std::string> fragment;  // without the "#"

  // True for http, https, ws, wss, ftp and file.
  bool is_special() const;
  // The serialised path: "/" joined segments, or the opaque path ("" when there is no segment).
  std::string pathname() const;
  // The whole URL serialised (the standard's URL serializer, fragment included).
  std::string href() const;
};

// Runs the standard's basic URL parser on UTF-8 input, against an optional base URL (which the
// caller keeps; it is only read). Invalid UTF-8 sequences become U+FFFD, as the standard's UTF-8
// decoding does. Returns nothing where the standard returns failure.
//
// Domains go through the platform's IDNA library (support/idna.h). On Linux that is ICU's UTS #46
// processing with the URL Standard's options, so domains follow the standard fully. Windows has no
// such conversion built in and uses IdnToAscii label by label, which applies IDNA2008 validity:
// there a few domains that the standard accepts are refused (labels with emoji or other symbols,
// non-ASCII labels with "--" in the third and fourth place or a hyphen at either end, labels
// longer than 63 bytes once encoded), "ß" and "ς" may be mapped the transitional way ("ss",
// "σ"), and the conversion Wine provides applies neither the bidi nor the joiner rule. IP
// addresses, opaque hosts and every other part follow the standard on both.
//
// Pure function; safe to call from any thread.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The input as parse_url reads it before anything else: leading and trailing C0 controls and
// spaces removed, then every ASCII tab, line feed and carriage return. Other bytes are kept as
// they are. Pure function; safe to call from any thread.
std::string strip_url_input(std::string_view input);

}  // namespace tessaline
