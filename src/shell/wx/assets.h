#pragma once

// Files embedded in the executable at build time, Brotli-compressed: the setup front end
// (served under "/index.html", "/index.js", "/index.css", "/wizard.js", "/wizard.css") and the
// static configuration ("config/app.json", "config/permissions.json"). The table is generated
// by cmake/embed_assets.cmake.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessaline {

struct EmbeddedAsset {
  const char* key;
  const char* mime_type;  // without parameters; text types are UTF-8
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// The asset with this key, or nullptr.
const EmbeddedAsset* find_asset(std::string_view key);

// The asset's original bytes. Fails with "Could not decompress <key>" when the stream is damaged.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace tessaline
