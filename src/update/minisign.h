#pragma once

// minisign signatures, verified with libsodium. Both signature algorithms are accepted: "Ed"
// (Ed25519 over the file itself) and "ED" (Ed25519 over the file's BLAKE2b-512 hash, minisign's
// default). A signature counts only when its key id names a trusted key, the signature verifies
// against that key, and the global signature over the signature and its trusted comment verifies
// as well.
//
// Keys and signatures are handled in the form the manifest and the build carry them: the base64
// text of a whole minisign file (a public key file: 152 characters; a .minisig file).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessaline {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  enum class Algorithm { kEd, kPrehashed };
  Algorithm algorithm = Algorithm::kPrehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the eight bytes read as a little-endian number, in
// upper-case hexadecimal without leading zeros.
std::string key_id_text(const MinisignKeyId& id);

// Parses the base64 text of a minisign public key file ("untrusted comment: ..." and the key
// line). Fails with "not a minisign public key" and why.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file);

// Parses the base64 text of a minisign signature file. Line breaks inside the base64 text are
// ignored. Fails with "the update's signature is not valid base64", "... is not a minisign
// signature" or "... uses an unknown algorithm".
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_of_file);

// The largest file a legacy ("Ed") signature is checked for: that algorithm signs the file
// itself, which libsodium can only verify held whole in memory.
inline constexpr std::uint64_t kLegacySignatureSizeCap = 64ull << 20;  // 64 MiB

// Verifies the file at `path` against `signature` with the trusted key of the same key id.
// Fails with "the update is signed with key <id>, which is not a trusted key", "the update's
// signature does not match the download", "the trusted comment of the update's signature does
// not verify", "the update is signed with minisign's legacy algorithm, which is accepted only
// for files of up to <N> bytes" (a legacy signature over a file larger than
// `legacy_size_cap`), or "Could not read the download: " and the system's text. Streams the file
// for the prehashed algorithm; the legacy one reads it whole, so its size is checked first.
Status verify_minisign(const std::filesystem::path& path, const MinisignSignature& signature,
                       const std::vector<MinisignPublicKey>& trusted_keys,
                       std::uint64_t legacy_size_cap = kLegacySignatureSizeCap);

}  // namespace tessaline
