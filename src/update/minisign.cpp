/*
 * Reads minisign public keys and signatures and verifies a file against them with libsodium. Both
 * kinds of file arrive as base64 of the whole file, so parsing decodes twice: first the file, then
 * its key or signature lines. The parsers check each decoded length before they cut it into
 * fixed-size fields. verify_minisign then picks the trusted key by id, checks the signature over
 * the file or its hash, and last checks the global signature over the trusted comment. Each public
 * entry point that uses libsodium calls sodium_ready first.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/os_error.h"

namespace tessaline {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static is initialised once, even when several threads arrive together, so later calls reuse
// the first result. sodium_init returns 1 when the library was already set up, which is why
// anything from 0 up counts as ready.
bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// Decodes standard base64; line breaks and spaces inside are skipped. Nothing when the text is
// not base64 or has anything after its end.
std::optional<std::string> decode_base64(std::string_view text) {
  // Four characters give three bytes, and the extra 3 cover an incomplete last group: 10
  // characters reserve 9 bytes, though at most 7 can come out. The string is cut to the real
  // length at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports success even when it stops early at a
  // foreign character. Comparing that pointer with the end of the text is what refuses trailing
  // junk. Empty text decodes to an empty string, not to nothing, so callers must still check what
  // they got.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The text's lines, with a carriage return before a line feed dropped and no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b";
  // a second line feed at the end would add an empty line and so change the count that the parsers
  // test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  // Reads exactly N bytes whatever the length of `from`, so callers check the size beforehand.
  std::memcpy(to.data(), from.data(), N);
}

bool verify_detached(const std::array<std::uint8_t, 64>& signature, const unsigned char* message,
                     std::size_t length, const MinisignPublicKey& key) {
  return ::crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

// Hashes the file in 64 KiB pieces, so memory use does not grow with its size.
Result<std::array<unsigned char, 64>> blake2b_512_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("Could not read the download: " + std::string(std::strerror(errno)));
  crypto_generichash_state state;
  ::crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count: a file of 100000 bytes arrives as 65536 and then 34464. They are hashed before the
    // loop looks at the stream again.
    const std::streamsize got = in.gcount();
    if (got > 0) {
      ::crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(got));
    }
  }
  // Reaching the end also ends the loop; only bad() tells a real read error from that. Without
  // this test a partly read file would yield a hash.
  if (in.bad()) return make_error("Could not read the download: an I/O error occurred");
  std::array<unsigned char, 64> hash{};
  ::crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
  std::string text;
  char digits[3];
  // Starts at the last byte because the id is little-endian: the bytes 1 to 8 give
  // "0807060504030201", printed as "807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    text += digits;
  }
  // Without leading zeros, as minisign prints it.
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_of_file) {
  if (!sodium_ready()) return make_error("not a minisign public key: libsodium did not start");
  std::optional<std::string> file = decode_base64(base64_of_file);
  if (!file) return make_error("not a minisign public key: the text is not valid base64");
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return make_error("not a minisign public key: it needs a comment line and a key line");
  }
  std::optional<std::string> key = decode_base64(lines[1]);
  // 42 bytes are the algorithm (2), the key id (8) and the key (32), the same offsets the copies
  // below use.
  if (!key || key->size() != 42) {
    return make_error("not a minisign public key: the key line is not 42 bytes of base64");
  }
  if (key->compare(0, 2, "Ed") != 0) {
    return make_error("not a minisign public key: unknown algorithm");
  }
  MinisignPublicKey parsed;
  copy_bytes(parsed.key_id, std::string_view(*key).substr(2, 8));
  copy_bytes(parsed.key, std::string_view(*key).substr(10, 32));
  return parsed;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_of_file) {
  if (!sodium_ready()) return make_error("libsodium did not start");
  std::optional<std::string> file = decode_base64(base64_of_file);
  if (!file) return make_error("the update's signature is not valid base64");
  const Error malformed = make_error("the update's signature is not a minisign signature");
  const std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return malformed;
  }
  std::optional<std::string> signature = decode_base64(lines[1]);
  std::optional<std::string> global = decode_base64(lines[3]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64). The global signature
  // line is the bare 64 bytes.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return malformed;

  MinisignSignature parsed;
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm == "Ed") {
    parsed.algorithm = MinisignSignature::Algorithm::kEd;
  } else if (algorithm == "ED") {
    parsed.algorithm = MinisignSignature::Algorithm::kPrehashed;
  } else {
    return make_error("the update's signature uses an unknown algorithm");
  }
  copy_bytes(parsed.key_id, std::string_view(*signature).substr(2, 8));
  copy_bytes(parsed.signature, std::string_view(*signature).substr(10, 64));
  // Stored without its prefix, because the global signature is computed over the comment text
  // alone.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(parsed.global_signature, *global);
  return parsed;
}

Status verify_minisign(const std::filesystem::path& path, const MinisignSignature& signature,
                       const std::vector<MinisignPublicKey>& trusted_keys,
                       std::uint64_t legacy_size_cap) {
  if (!sodium_ready()) return make_error("libsodium did not start");
  const MinisignPublicKey* key = nullptr;
  for (const MinisignPublicKey& candidate : trusted_keys) {
    // The id only selects a key; whether the signature belongs to it is decided below. If two
    // trusted keys had the same id, the later one would be used.
    if (candidate.key_id == signature.key_id) key = &candidate;
  }
  if (!key) {
    return make_error("the update is signed with key " + key_id_text(signature.key_id) +
                      ", which is not a trusted key");
  }

  bool matches = false;
  if (signature.algorithm == MinisignSignature::Algorithm::kPrehashed) {
    Result<std::array<unsigned char, 64>> hash = blake2b_512_of_file(path);
    if (!hash) return hash.take_error();
    matches = verify_detached(signature.signature, hash->data(), hash->size(), *key);
  } else {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return os_error("Could not read the download: ", ec.value());
    // Must come before the read, which loads the whole file. A file of exactly the cap is still
    // accepted.
    if (size > legacy_size_cap) {
      return make_error(
          "the update is signed with minisign's legacy algorithm, which is accepted only for "
          "files of up to " + std::to_string(legacy_size_cap) + " bytes");
    }
    Result<std::string> bytes = read_file_bytes(path);
    if (!bytes) return make_error("Could not read the download: " + bytes.error());
    matches = verify_detached(signature.signature,
                              reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                              *key);
  }
  if (!matches) return make_error("the update's signature does not match the download");

  // The global signature covers the signature and the trusted comment, so that the comment
  // cannot be changed without the key.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  // The 64 raw signature bytes come first and the comment follows with nothing between them; any
  // other order or separator would make valid signatures fail.
  signed_comment += signature.trusted_comment;
  if (!verify_detached(signature.global_signature,
                       reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), *key)) {
    return make_error("the trusted comment of the update's signature does not verify");
  }
  return {};
}

}  // namespace tessaline
