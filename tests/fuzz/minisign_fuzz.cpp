// Minisign keys and signatures: any text either parses or fails with a text, and no parsed
// signature made of fuzz input verifies a file against the trusted key.
//
// Input: a first byte choosing what the rest is read as.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fuzz_check.h"
#include "platform/files.h"
#include "update/minisign.h"

using namespace tessaline;

namespace {

// A real key pair's public key (made for this target; its secret key was not kept).
constexpr std::string_view kTrustedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEY1RDBEMzdFNUQ1M0Q1OQpSV1Ja"
    "UGRYbE53MWRqOEdzdzQvaEVWQi9MVWpaSjBJdnZqOVZISUtJYUF2WitZcHB3VlhZNkYzLwo=";

const std::filesystem::path& download() {
  static const std::filesystem::path path = [] {
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("minisign-fuzz-" + std::to_string(::getpid()));
    if (!write_file(file, "the download\n")) std::abort();
    std::atexit([] { std::filesystem::remove(download()); });
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz_text(data + 1, size - 1);
  static const MinisignPublicKey trusted = [] {
    Result<MinisignPublicKey> key = parse_minisign_public_key(kTrustedKey);
    if (!key) std::abort();
    return *key;
  }();

  if (data[0] & 1) {
    const Result<MinisignPublicKey> key = parse_minisign_public_key(text);
    FUZZ_CHECK(key || !key.error().empty());
    return 0;
  }
  Result<MinisignSignature> signature = parse_minisign_signature(text);
  if (!signature) {
    FUZZ_CHECK(!signature.error().empty());
    return 0;
  }
  // With the trusted key's id the check reaches the signature itself, which must not match.
  if (data[0] & 2) signature->key_id = trusted.key_id;
  const Status verified = verify_minisign(download(), *signature, {trusted});
  FUZZ_CHECK(!verified);
  return 0;
}
