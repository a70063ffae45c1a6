#include "settings/text.h"

#include <array>

namespace tessaline {
namespace {

// The UTF-8 forms of every White_Space code point.
constexpr std::array<std::string_view, 25> kWhiteSpace{{
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                  // U+0085 next line
    "\xC2\xA0",                                  // U+00A0 no-break space
    "\xE1\x9A\x80",                              // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                              // U+2000 to U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",              // U+2028, U+2029 line and paragraph separators
    "\xE2\x80\xAF",                              // U+202F narrow no-break space
    "\xE2\x81\x9F",                              // U+205F medium mathematical space
    "\xE3\x80\x80",                              // U+3000 ideographic space
}};

std::size_t space_at_start(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t space_at_end(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = space_at_start(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (const std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_control_character_or_line_separator(std::string_view text) {
  return has_control_character(text) || text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace tessaline
