#pragma once

// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-" and
// optional build metadata after "+".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaline {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // without the "+"; ignored when comparing
};

// Parses `text` strictly (no leading "v", no leading zeros in numbers, no empty identifiers).
// Fails with "not a semantic version: " and the text in quotes.
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` sorts before, with or after `b` by semver precedence: numbers
// numerically, a pre-release before its release, pre-release identifiers one by one (numeric ones
// numerically and before alphanumeric ones, which compare in ASCII order), a shorter list of
// equal identifiers first. Build metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tessaline
