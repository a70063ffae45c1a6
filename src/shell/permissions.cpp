/*
 * Reads the grants for page script from JSON and decides single calls against them. Parsing is all
 * or nothing: the first malformed grant, list or entry fails the whole set, so no partly read set
 * is handed out. A decision first needs a page of the host's own origin, then a grant whose
 * windows and operations both fit, and last a look at that operation's target patterns.
 */
#include "shell/permissions.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/ascii.h"
#include "support/json.h"
#include "support/json_parse.h"

namespace tessaline {
namespace {


Result<std::vector<std::string>> string_list(const Json& parent, const char* name) {
  auto it = parent.find(name);
  if (it == parent.end() || !it->is_array()) {
    return make_error(std::string("Invalid permission set: \"") + name + "\" must be a list");
  }
  std::vector<std::string> out;
  for (const auto& item : *it) {
    // Empty texts are refused, so each pattern that reaches the matcher holds at least one
    // character.
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      return make_error(std::string("Invalid permission set: \"") + name +
                        "\" must hold non-empty texts");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// For "a*c" against "abcc", the star first takes nothing, then "b"; "c" then matches too early
// with text left over, so the star grows to "bc" and the last "c" completes the match.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtracking point.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so it stays a wildcard even where the text
    // itself holds a "*".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star take one more character and retry what follows it. Earlier stars need
      // no second try, because the latest one can absorb whatever they would have.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Anything left in the pattern besides stars still needs text, so "ab" does not match "a".
  return p == pattern.size();
}

Result<PermissionSet> PermissionSet::parse(std::string_view json_text) {
  constexpr JsonLimits kPermissionLimits{1u << 20, 64};
  Result<Json> parsed = parse_json(json_text, kPermissionLimits);
  if (!parsed) return make_error("Invalid permission set: " + parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return make_error("Invalid permission set: not a JSON object");
  auto grants = doc.find("grants");
  if (grants == doc.end() || !grants->is_array()) {
    return make_error("Invalid permission set: \"grants\" must be a list");
  }
  PermissionSet set;
  for (const auto& g : *grants) {
    if (!g.is_object()) return make_error("Invalid permission set: a grant must be an object");
    PermissionGrant grant;
    auto windows = string_list(g, "windows");
    if (!windows) return windows.take_error();
    auto operations = string_list(g, "operations");
    if (!operations) return operations.take_error();
    grant.windows = std::move(windows.value());
    grant.operations = std::move(operations.value());
    // Scopes may be left out; the map then stays empty and the grant's operations take no target.
    if (auto scopes = g.find("scopes"); scopes != g.end()) {
      if (!scopes->is_object()) return make_error("Invalid permission set: \"scopes\" must be an object");
      for (const auto& [op, patterns] : scopes->items()) {
        // Going through string_list again applies the same checks to the patterns and puts the
        // operation's name in the error.
        auto list = string_list(*scopes, op.c_str());
        if (!list) return list.take_error();
        grant.scopes[op] = std::move(list.value());
      }
    }
    set.grants_.push_back(std::move(grant));
  }
  return set;
}

bool PermissionSet::allows(std::string_view label, bool host_origin_page,
                           std::string_view operation, std::string_view target) const {
  if (!host_origin_page) return false;
  for (const auto& grant : grants_) {
    bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(),
                                 [&](const std::string& p) {
                                   // Labels are compared exactly, apart from the wildcard.
                                   if (p.find('*') == std::string::npos) return p == label;
                                   return glob_matches(p, label);
                                 });
    // Window and operation must fit within the same grant; a window from one grant does not
    // combine with an operation from another.
    if (!window_ok) continue;
    if (std::find(grant.operations.begin(), grant.operations.end(), operation) ==
        grant.operations.end()) {
      continue;
    }
    auto scope = grant.scopes.find(std::string(operation));
    if (scope == grant.scopes.end()) return target.empty();
    // An empty pattern list lets nothing through, and an empty target passes only a pattern made
    // up of stars.
    if (std::any_of(scope->second.begin(), scope->second.end(),
                    [&](const std::string& p) { return glob_matches(p, target); })) {
      return true;
    }
  }
  return false;
}

}  // namespace tessaline
