/*
 * Decodes UTF-8 in a single strict pass and encodes it again. Repairing text and checking it both
 * go through the same decoder, so they can't disagree about what is malformed: text is valid when
 * a repair leaves its bytes as they were. Trimming is separate and looks at bytes alone.
 */
#include "support/utf8.h"

namespace tessaline {

std::u32string utf8_decode(std::string_view bytes) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::u32string out;
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  // The range of the next continuation byte, which rules out overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += b;
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // E0 A0 gives 0x20 << 6 = U+0800, the first value that needs three bytes; ED 9F ends at
        // U+D7FF, just below the surrogates. The narrowed range holds for the second byte only.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x7;
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence broke off: replace what was read and read this byte again on its own.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      // Cancels the loop's increment. It can't go below zero, since a lead byte came before, and
      // it can't repeat forever, since with `needed` at 0 the byte is now consumed either way.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out += code_point;
      code_point = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) out += kReplacement;
  return out;
}

void utf8_append(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : utf8_decode(bytes)) utf8_append(c, out);
  return out;
}

// A genuine U+FFFD in the input is encoded back to the same three bytes and so counts as valid.
bool is_valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  // Empty or all-blank text stops here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace tessaline
