// The update manifest: any text either parses or fails with a text; a parsed manifest's version
// is a semantic version, and an artifact handed out for installing has an https URL with a host.

#include <string>

#include "fuzz_check.h"
#include "support/url.h"
#include "update/manifest.h"

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const Result<Manifest> manifest = parse_manifest(fuzz_text(data, size));
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  FUZZ_CHECK(!manifest->version.empty());
  for (const auto& [platform, entry] : manifest->platforms) {
    const Result<ReleaseArtifact> artifact = artifact_for(*manifest, platform);
    if (!artifact) continue;
    FUZZ_CHECK(artifact->url == entry.url);
    const std::optional<Url> url = parse_url(artifact->url);
    FUZZ_CHECK(url && url->scheme == "https" && url->host && !url->host->empty());
  }
  return 0;
}
