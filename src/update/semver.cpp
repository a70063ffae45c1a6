/*
 * Parses semantic versions strictly and orders them by precedence. parse_semver cuts the text from
 * the right, first the build metadata, then the pre-release, and what remains must be three
 * numbers. compare_semver relies on the checks made there, above all on numeric identifiers
 * without leading zeros.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace tessaline {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part without leading zeros that fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  // "0" passes and "01" does not. from_chars reports a value beyond 64 bits as an error, so it is
  // refused and not wrapped.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
  return error == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept so that callers can refuse them: "a..b" gives "a", "" and "b", and an
// empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros (parse_semver refuses them), the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Digits of equal length sort as text just as they do as numbers, so identifiers too long for
    // 64 bits need no conversion.
    return a.compare(b);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return a.compare(b);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const Error failure = make_error("not a semantic version: \"" + std::string(text) + "\"");
  SemVer version;
  std::string_view rest = text;
  // The build part goes first because it may contain a dash: in "1.2.3+a-b" there is no
  // pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (!is_identifier(part)) return failure;
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-x-y" has the single identifier "x-y".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(rest.substr(dash + 1), '.')) {
      // The rule on leading zeros applies to all-digit identifiers only: "01" is refused, "0" and
      // "0a" are accepted. Build identifiers have no such rule.
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
        return failure;
      }
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = split(rest, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], version.major) ||
      !parse_number(numbers[1], version.minor) || !parse_number(numbers[2], version.patch)) {
    return failure;
  }
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release sorts after every pre-release of the same numbers.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    // std::string::compare may return any magnitude, so the result is reduced to -1 or 1.
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.pre_release.size() != b.pre_release.size()) {
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  }
  // Zero means equal precedence, not equal text, as the build parts may differ.
  return 0;
}

}  // namespace tessaline
