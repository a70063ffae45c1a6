#include "shell/wx/assets.h"

#include <brotli/decode.h>

namespace tessaline {

const EmbeddedAsset* find_asset(std::string_view key) {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    if (key == kEmbeddedAssets[i].key) return &kEmbeddedAssets[i];
  }
  return nullptr;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t decoded_size = out.size();
  // The generator stores the exact original size, so one call decodes the whole stream.
  BrotliDecoderResult r = BrotliDecoderDecompress(
      asset.size, asset.data, &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.original_size) {
    return make_error(std::string("Could not decompress ") + asset.key);
  }
  return out;
}

}  // namespace tessaline
