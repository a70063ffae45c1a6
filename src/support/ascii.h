#pragma once

// ASCII-only text helpers. Letters beyond ASCII are left as they are: schemes, keys and labels
// the host compares are ASCII by definition, and no locale may change how they compare.

#include <string>
#include <string_view>

namespace tessaline {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII letters in lower case.
std::string ascii_lowercase(std::string_view text);

// Equal when compared byte by byte with ASCII letters folded to lower case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when text begins with prefix, ASCII letters compared without regard to case.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace tessaline
