#pragma once

// The release manifest the update endpoint serves (see docs/updates.md):
//
//   {
//     "version": "0.1.1079",
//     "notes": "optional",
//     "pub_date": "optional, RFC 3339",
//     "platforms": {
//       "linux-x86_64":   {"url": "https://...", "signature": "<base64 of the .minisig file>"},
//       "windows-x86_64": {"url": "https://...", "signature": "..."}
//     }
//   }
//
// Members not named here are ignored.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "update/semver.h"

namespace tessaline {

struct ReleaseArtifact {
  std::string url;        // checked to be an https URL with a host
  std::string signature;  // base64 text of a minisign signature file; checked later
};

struct Manifest {
  std::string version;  // as written; parses as a semantic version
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleaseArtifact, std::less<>> platforms;
};

// Parses the manifest. Fails with a text that says what is wrong ("the manifest is not valid
// JSON (at byte 1)", "the manifest's \"version\" is missing or not text", ...). An entry of a
// platform other than the one asked for later is checked only for its shape.
Result<Manifest> parse_manifest(std::string_view json_text);

// The artifact for `platform` ("linux-x86_64", "windows-x86_64"); fails with "the manifest has
// no release for <platform>" or, when its URL is not an https URL with a host, with "the
// manifest's URL for <platform> is not an https URL: <url>".
Result<ReleaseArtifact> artifact_for(const Manifest& manifest, std::string_view platform);

// The trusted comment a release's signature carries: "tessaline <version> <platform>"
// ("tessaline 0.1.1079 windows-x86_64"), as scripts/make-release writes it. The update service
// installs a release only when its comment is exactly this for the manifest's version and the
// running platform.
std::string release_trusted_comment(std::string_view version, std::string_view platform);

// True when `url` is an absolute https URL with a host (WHATWG parsing).
bool is_https_url(std::string_view url);

}  // namespace tessaline
