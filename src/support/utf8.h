#pragma once

#include <string>
#include <string_view>

namespace tessaline {

// The one UTF-8 decoder: bytes to code points, each maximal invalid subsequence (a stray byte, a
// truncated sequence, an overlong form, a surrogate, a code point above U+10FFFF) becoming one
// U+FFFD, as the WHATWG Encoding Standard's "UTF-8 decode without BOM" does.
std::u32string utf8_decode(std::string_view bytes);

// Appends the code point `c` (at most U+10FFFF) UTF-8 encoded.
void utf8_append(char32_t c, std::string& out);

// Bytes decoded as UTF-8 and encoded again, each maximal invalid subsequence (a stray byte, a
// truncated sequence, an overlong form, a surrogate, a code point above U+10FFFF) replaced by
// U+FFFD, as the WHATWG Encoding Standard's UTF-8 decoder does. Valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, overlong forms,
// surrogates or code points above U+10FFFF (the decoder above would change nothing).
bool is_valid_utf8(std::string_view bytes);

// `text` without the white space (ASCII space, tab, line feed, vertical tab, form feed, carriage
// return) at both ends.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace tessaline
