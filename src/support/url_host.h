#pragma once

// Pieces of the URL parser that url.cpp shares with the host parser: code-point text, UTF-8,
// percent-encoding and the host parser itself. Internal to support/url; use parse_url instead.

#include <optional>
#include <string>
#include <string_view>

#include "support/utf8.h"

namespace tessaline::url_detail {

// Input is handled as code points, as the standard describes it (support/utf8.h decodes it).
using CodePoints = std::u32string;
using tessaline::utf8_append;
using tessaline::utf8_decode;

// The standard's percent-encode sets; each one includes the ones listed before it.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Appends c, UTF-8 encoded, with every byte in set written as "%XX".
void percent_encode(char32_t c, EncodeSet set, std::string& out);
std::string percent_encode(const CodePoints& text, EncodeSet set);

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The host parser: a serialised host (domain, IPv4, "[IPv6]", opaque host or empty host), or
// nothing on failure. is_opaque is true for URLs that are not special.
std::optional<std::string> parse_host(const CodePoints& input, bool is_opaque);

}  // namespace tessaline::url_detail
