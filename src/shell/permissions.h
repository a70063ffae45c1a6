#pragma once

// The permission set of page script: which shell service operations a page may call, read from
// config/permissions.json at start-up. Host commands are not governed by it. Only pages of the
// host's own origin can hold a grant; pages from anywhere else (the dashboard's pages in
// dashboard windows, frames) get none.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaline {

struct PermissionGrant {
  std::vector<std::string> windows;     // label patterns: exact, or ending in "*" (prefix)
  std::vector<std::string> operations;  // "window.set_size", "opener.open_url", ...
  // Per operation, the patterns its target must match ("*" matches any run of characters,
  // letters compared without regard to case). An operation without scopes takes no target.
  std::map<std::string, std::vector<std::string>> scopes;
};

class PermissionSet {
 public:
  // Parses {"grants": [{"windows": [...], "operations": [...], "scopes": {op: [...]}}]}.
  // Fails with "Invalid permission set: " and what is wrong.
  static Result<PermissionSet> parse(std::string_view json_text);

  // True when a page in window `label` may call `operation` on `target` (the URL for
  // opener.open_url; empty otherwise). Always false for pages outside the host's own origin.
  bool allows(std::string_view label, bool host_origin_page, std::string_view operation,
              std::string_view target = {}) const;

  const std::vector<PermissionGrant>& grants() const { return grants_; }

 private:
  std::vector<PermissionGrant> grants_;
};

// "*"-pattern match; case-insensitive for ASCII letters.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace tessaline
