#pragma once

// The one way the host parses JSON: every text is checked against a size and a nesting limit
// before a document is built. nlohmann's serialiser, comparisons and copies recurse once per
// level, so a document a few hundred thousand levels deep ends the process wherever it is
// touched, and its pretty form grows with the square of its depth.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tessaline {

// The most a text may hold: its length in bytes and how deeply arrays and objects may nest
// (a scalar is depth 0, [] and {} are depth 1, [[]] is depth 2).
struct JsonLimits {
  std::size_t max_bytes;
  std::size_t max_depth;
};

// Why parse_json() failed, for callers that word each case themselves.
enum class JsonFailure {
  kNone,
  kTooLarge,     // longer than max_bytes; nothing was parsed
  kTooDeep,      // nests deeper than max_depth; nothing was parsed
  kSyntax,       // not JSON; the text is the parser's description with line and column
  kOutOfRange,   // a number beyond what a double holds ("1e999")
};

struct JsonParseError {
  JsonFailure kind = JsonFailure::kNone;
  // For kSyntax, the 1-based byte position the parser stopped at; 0 otherwise.
  std::size_t byte = 0;
};

// Parses `text` as one JSON document. The limits are checked first, by a scan that needs no
// memory beyond a counter, so an oversized or overdeep text never reaches the parser. On
// failure returns a description without a lead-in ("the JSON text nests deeper than 64 levels",
// "parse error at line 1, column 2: syntax error ...") and, when `why` is given, stores the
// kind there. Never throws. Safe for concurrent use.
Result<nlohmann::json> parse_json(std::string_view text, const JsonLimits& limits,
                                  JsonParseError* why = nullptr);

// How deeply arrays and objects nest in `text`, counting brackets outside strings (escapes
// respected). For valid JSON this is the document's depth; for any text it is at least the
// depth the parser could reach before it stops. Scanning stops once `stop_above` is exceeded.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above);

}  // namespace tessaline
