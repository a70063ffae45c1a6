/*
 * Turns the host part of a URL into its serialised form, or into nothing when it is invalid, and
 * supplies the percent-encoding shared with the rest of the parser. parse_host picks one of three
 * routes: bracketed text goes through the IPv6 reader and writer, an opaque host is checked and
 * escaped, and anything else is percent-decoded, converted to an ASCII domain, checked for
 * forbidden characters and, if its last label looks numeric, reparsed as IPv4. Failure travels up
 * as an empty optional. The functions keep no shared state.
 */
#include "support/url_host.h"

#include <array>
#include <cstdint>
#include <vector>

#include "support/idna.h"

namespace tessaline::url_detail {
namespace {

// The range test must come before the cast: narrowed to a char, U+012F would become 0x2F and match
// "/".
bool contains(std::string_view chars, char32_t c) {
  return c < 0x80 && chars.find(static_cast<char>(c)) != std::string_view::npos;
}

// Works on UTF-8 bytes, so the first test escapes every byte of a non-ASCII character whatever the
// set. "%" is in none of the lists, which leaves escapes already in the input as they are.
bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return contains(" \"<>`", b);
    case EncodeSet::kQuery:
      return contains(" \"#<>", b);
    case EncodeSet::kSpecialQuery:
      return contains(" \"#<>'", b);
    case EncodeSet::kPath:
      return contains(" \"#<>?^`{}", b);
    case EncodeSet::kUserinfo:
      return contains(" \"#<>?`{}/:;=@[\\]^|", b);
  }
  return true;
}

// The caller must have checked that c is a hex digit; other input gives a meaningless number, not
// an error.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

std::string percent_decode(const CodePoints& input) {
  std::string bytes;
  for (char32_t c : input) utf8_append(c, bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A "%" without two hex digits after it is copied literally, as in "%zz" or a final "%4".
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(bytes[i + 1]) &&
        is_ascii_hex_digit(bytes[i + 2])) {
      out += static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2]));
      // Steps over the two digits, so decoding happens once: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(char32_t c) {
  // NUL needs its own test because the string literal's view ends before its terminator.
  return c == 0 || contains("\t\n\r #/:<>?@[\\]^|", c);
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::u32string> split_on_dots(const CodePoints& input) {
  // Starting with one empty part means the result is never empty, so callers may use back() even
  // for empty input.
  std::vector<std::u32string> parts(1);
  for (char32_t c : input) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// The IPv4 number parser. Values beyond 32 bits are clamped, which keeps them out of range.
struct Ipv4Number {
  std::uint64_t value = 0;
};

// The prefix selects the radix: "0x7f" is 127, "010" is 8, and "08" fails because 8 is not an
// octal digit. A bare "0x" has no digits left and counts as 0.
std::optional<Ipv4Number> parse_ipv4_number(std::u32string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  Ipv4Number number;
  for (char32_t c : input) {
    bool digit = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < static_cast<char32_t>('0' + radix));
    if (!digit) return std::nullopt;
    number.value = number.value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
    // Clamping after each digit keeps the next multiplication far below 64-bit overflow, while
    // 2^40 still exceeds the largest limit parse_ipv4 allows, 2^32.
    if (number.value > (std::uint64_t{1} << 40)) number.value = std::uint64_t{1} << 40;
  }
  return number;
}

bool ends_in_a_number(const CodePoints& input) {
  std::vector<std::u32string> parts = split_on_dots(input);
  if (parts.back().empty()) {
    // One trailing dot is ignored, but an empty input has no label before it to look at.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::u32string& last = parts.back();
  bool all_digits = !last.empty();
  for (char32_t c : last) all_digits = all_digits && is_ascii_digit(c);
  // The digit test is separate because "09" is all digits yet not a valid octal number; such a
  // host must reach parse_ipv4 and fail there instead of passing as a domain.
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(const CodePoints& input) {
  std::vector<std::u32string> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::u32string& part : parts) {
    std::optional<Ipv4Number> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(n->value);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. With two numbers the limit is
  // 2^24, so "127.1" becomes 127 * 2^24 + 1, which is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into two pieces. Each part is one to three
// decimal digits without a leading zero, at most 255, and there are exactly four.
bool parse_ipv4_in_ipv6(const CodePoints& input, std::size_t& pointer, Ipv6& address, int& piece_index) {
  auto c = [&] { return pointer < input.size() ? input[pointer] : char32_t{0}; };
  int numbers_seen = 0;
  while (pointer < input.size()) {
    int ipv4_piece = -1;
    if (numbers_seen > 0) {
      if (c() != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (!is_ascii_digit(c())) return false;
    while (is_ascii_digit(c())) {
      int number = static_cast<int>(c() - '0');
      if (ipv4_piece == -1) {
        ipv4_piece = number;
      } else if (ipv4_piece == 0) {
        // A digit after a leading zero is refused, so "0" is accepted and "01" is not.
        return false;
      } else {
        ipv4_piece = ipv4_piece * 10 + number;
      }
      if (ipv4_piece > 255) return false;
      ++pointer;
    }
    // Two decimal parts share one 16-bit piece: 127 then 0 gives 0x7f00. The index therefore moves
    // on only after the second and fourth parts.
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(const CodePoints& input) {
  Ipv6 address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  // The end marker lies beyond the last Unicode code point, so no decoded character, NUL included,
  // can be mistaken for it.
  auto c = [&] { return pointer < input.size() ? input[pointer] : char32_t{0x110000}; };
  const char32_t eof = 0x110000;

  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return std::nullopt;
    pointer += 2;
    // The "::" occupies one zero piece itself; compress records the index just after it, where the
    // pieces to be moved right begin.
    compress = ++piece_index;
  }
  while (c() != eof) {
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      // The digits before the dot were read as hex, so go back and let the IPv4 reader take them
      // as decimal.
      pointer -= static_cast<std::size_t>(length);
      // The IPv4 tail needs two pieces, so it can start at index 6 at the latest; this also keeps
      // its writes inside the array.
      if (piece_index > 6) return std::nullopt;
      if (!parse_ipv4_in_ipv6(input, pointer, address, piece_index)) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++pointer;
      // A single colon at the end is an error, whereas in "1::" the second colon is still there
      // for the next round.
      if (c() == eof) return std::nullopt;
    } else if (c() != eof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first so that overlapping ranges survive.
    // For "1::2:3", compress is 2 and piece_index 4, so 3 goes to index 7 and 2 to index 6, with
    // zeros left between.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  int compress = -1;
  // Starting at 1 with a strict comparison leaves a lone zero piece uncompressed and lets the
  // earlier of two equal runs win.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      compress = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The preceding piece has already written its own colon, so one more completes the "::";
      // only a run at the very start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // The empty test makes a zero piece come out as "0"; otherwise leading zeros are dropped.
    for (std::uint16_t v = address[i]; v != 0 || piece.empty(); v = static_cast<std::uint16_t>(v >> 4)) {
      piece.insert(piece.begin(), kHex[v & 0xF]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// No decoding or case change here: "%" passes through, and non-ASCII characters become escapes.
// Empty input gives an empty host, not a failure.
std::optional<std::string> parse_opaque_host(const CodePoints& input) {
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  return percent_encode(input, EncodeSet::kC0Control);
}

bool starts_with_punycode_prefix(std::u32string_view label) {
  if (label.size() < 4) return false;
  return (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') && label[2] == '-' &&
         label[3] == '-';
}

// The standard's domain to ASCII, with beStrict false.
std::optional<std::string> domain_to_ascii(const CodePoints& domain) {
  // The standard's shortcut: an ASCII domain none of whose labels begins with "xn--" only needs
  // lower-casing. Everything else goes through UTS #46 as a whole, because its bidi rule looks
  // at every label of a domain that has a right-to-left one.
  bool shortcut = true;
  std::size_t label_start = 0;
  // Runs one step past the end so that the last label, which has no dot after it, is checked too.
  for (std::size_t i = 0; i <= domain.size() && shortcut; ++i) {
    if (i < domain.size() && domain[i] >= 0x80) shortcut = false;
    if (i == domain.size() || domain[i] == '.') {
      if (starts_with_punycode_prefix(std::u32string_view(domain).substr(label_start, i - label_start))) {
        shortcut = false;
      }
      label_start = i + 1;
    }
  }
  std::optional<std::string> ascii;
  if (shortcut) {
    ascii.emplace();
    for (char32_t c : domain) ascii->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  } else {
    std::string utf8;
    for (char32_t c : domain) utf8_append(c, utf8);
    ascii = idna_domain_to_ascii(utf8);
  }
  // An empty result is a failure, whether the input was empty or the mapping removed everything,
  // as with a lone soft hyphen.
  if (!ascii || ascii->empty()) return std::nullopt;
  return ascii;
}

}  // namespace

void percent_encode(char32_t c, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  utf8_append(c, bytes);
  // Escaping is per byte, so one character may yield several escapes: "é" becomes "%C3%A9".
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(const CodePoints& text, EncodeSet set) {
  std::string out;
  for (char32_t c : text) percent_encode(c, set, out);
  return out;
}

std::optional<std::string> parse_host(const CodePoints& input, bool is_opaque) {
  // Brackets are examined before is_opaque, so IPv6 addresses are parsed the same way for special
  // and other URLs.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    std::optional<Ipv6> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);

  // Decoding comes first so that "caf%C3%A9" and "café" give the same domain.
  const CodePoints domain = utf8_decode(percent_decode(input));
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  const CodePoints ascii_points(ascii->begin(), ascii->end());
  // Has to follow decoding and conversion, since either can produce a forbidden character: "a%2Fb"
  // only shows its "/" now.
  for (char32_t c : ascii_points) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(ascii_points)) {
    std::optional<std::uint32_t> ipv4 = parse_ipv4(ascii_points);
    if (!ipv4) return std::nullopt;
    return serialize_ipv4(*ipv4);
  }
  return ascii;
}

}  // namespace tessaline::url_detail
