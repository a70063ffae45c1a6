/*
 * Checks minisign parsing and verification with key pairs and signatures made during the run by
 * the release fixture. The suite shares one scratch folder, two key pairs and one small signed
 * file. Refusal cases mostly start from a good signature, take it apart with SignatureFile, change
 * one part and encode it again, so that each reaches the check it is meant for. A last pair of
 * tests covers public key texts and the keys that the configuration and the build carry.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "update/testing/release_fixture.h"
#include "update/updater.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using testing::from_base64;
using testing::KeyPair;
using testing::SignatureKind;
using testing::to_base64;

// A minisign signature file taken apart: its four lines, the two signature lines decoded.
struct SignatureFile {
  std::string untrusted;
  std::string signature;  // algorithm (2), key id (8), signature (64)
  std::string trusted;    // the whole "trusted comment: ..." line
  std::string global;

  // Undoes both layers of base64. Only lines ended by a line feed are collected, so text after the
  // last one is dropped.
  static SignatureFile from(const std::string& base64) {
    const std::string text = from_base64(base64);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
      lines.push_back(text.substr(start, feed - start));
    }
    EXPECT_EQ(lines.size(), 4u) << text;
    // EXPECT_EQ does not stop the function, so a wrong count is evened out here to keep the four
    // accesses below in range.
    lines.resize(4);
    return {lines[0], from_base64(lines[1]), lines[2], from_base64(lines[3])};
  }
  // The reverse of from(): encodes the two binary lines, joins the four and encodes the whole. A
  // changed field thus still arrives as well-formed base64, and the parser gets as far as the
  // field itself.
  std::string to_base64_text() const {
    return to_base64(untrusted + "\n" + to_base64(signature) + "\n" + trusted + "\n" +
                     to_base64(global) + "\n");
  }
};

// The folder, keys and file are static and made once for the suite. A test that changes the file
// must put it back, because the others sign and verify the same one.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first: the key pairs are written into this folder and file() builds its path from it.
    dir_ = new ScratchDir;
    trusted_ = new KeyPair(testing::make_key_pair(dir_->path(), "trusted"));
    other_ = new KeyPair(testing::make_key_pair(dir_->path(), "other"));
    ASSERT_TRUE(write_file(file(), "the release archive's bytes\n"));
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
    delete dir_;
  }
  static fs::path file() { return dir_->path() / "release.tar.gz"; }

  // ASSERT macros work only in functions returning void, so a key that does not parse is reported
  // with EXPECT and replaced by an empty one.
  static MinisignPublicKey key(const KeyPair& pair) {
    Result<MinisignPublicKey> parsed = parse_minisign_public_key(pair.public_base64);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : MinisignPublicKey{};
  }

  // Parses and verifies in one go, as the updater does.
  static Status check(const std::string& signature_base64, std::vector<MinisignPublicKey> keys) {
    Result<MinisignSignature> signature = parse_minisign_signature(signature_base64);
    // A parse error is passed on like a verification error, which lets one table of cases cover
    // both stages.
    if (!signature) return signature.take_error();
    return verify_minisign(file(), *signature, keys);
  }

  static ScratchDir* dir_;
  static KeyPair* trusted_;
  static KeyPair* other_;
};

ScratchDir* MinisignTest::dir_ = nullptr;
KeyPair* MinisignTest::trusted_ = nullptr;
KeyPair* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, PublicKeyIsTheBase64OfThePubFileAndCarriesMinisignsKeyId) {
  EXPECT_EQ(trusted_->public_base64.size(), 152u);
  const std::string pub_file = file_text(trusted_->public_file);
  const MinisignPublicKey parsed = key(*trusted_);
  // minisign prints the same id in the comment of the file it wrote.
  EXPECT_NE(pub_file.find("minisign public key " + key_id_text(parsed.key_id)), std::string::npos)
      << pub_file;
}

TEST_F(MinisignTest, AcceptsBothAlgorithmsFromAnyTrustedKey) {
  const std::string prehashed = testing::sign(file(), *trusted_, SignatureKind::kPrehashed);
  const std::string legacy = testing::sign(file(), *trusted_, SignatureKind::kLegacy);
  // The two algorithm names differ only in the case of the second letter, so this confirms that
  // the fixture really made one signature of each kind.
  EXPECT_EQ(SignatureFile::from(prehashed).signature.substr(0, 2), "ED");
  EXPECT_EQ(SignatureFile::from(legacy).signature.substr(0, 2), "Ed");
  EXPECT_TRUE(check(prehashed, {key(*trusted_)})) << check(prehashed, {key(*trusted_)}).error();
  EXPECT_TRUE(check(legacy, {key(*trusted_)})) << check(legacy, {key(*trusted_)}).error();
  // A rotated key: either of two trusted keys counts.
  const std::string by_other = testing::sign(file(), *other_);
  // Here the matching key is second in the list, and in the next line too, with the roles swapped,
  // so the search must go past a key that does not match.
  EXPECT_TRUE(check(by_other, {key(*trusted_), key(*other_)}));
  EXPECT_TRUE(check(prehashed, {key(*other_), key(*trusted_)}));
}

TEST_F(MinisignTest, LegacySignatureIsCheckedOnlyUpToItsSizeCap) {
  // The legacy algorithm needs the whole file in memory: past the cap the file is not read,
  // whoever signed it. The prehashed one streams and has no such cap.
  const std::uint64_t size = std::filesystem::file_size(file());
  const Result<MinisignSignature> legacy =
      parse_minisign_signature(testing::sign(file(), *trusted_, SignatureKind::kLegacy));
  const Result<MinisignSignature> prehashed =
      parse_minisign_signature(testing::sign(file(), *trusted_, SignatureKind::kPrehashed));
  ASSERT_TRUE(legacy && prehashed);
  // The file has 28 bytes: a cap of 28 accepts it and a cap of 27 refuses it, which pins the limit
  // as inclusive.
  EXPECT_TRUE(verify_minisign(file(), *legacy, {key(*trusted_)}, size));
  EXPECT_EQ(verify_minisign(file(), *legacy, {key(*trusted_)}, size - 1).error(),
            "the update is signed with minisign's legacy algorithm, which is accepted only for "
            "files of up to " + std::to_string(size - 1) + " bytes");
  EXPECT_TRUE(verify_minisign(file(), *prehashed, {key(*trusted_)}, size - 1));
}

TEST_F(MinisignTest, RefusesSignaturesThatDoNotHold) {
  const std::string good = testing::sign(file(), *trusted_);
  const std::string good_legacy = testing::sign(file(), *trusted_, SignatureKind::kLegacy);
  const MinisignPublicKey trusted_key = key(*trusted_);
  const MinisignPublicKey other_key = key(*other_);
  // Takes a signature apart, applies one change and puts it together again, leaving the other
  // parts as they were.
  const auto altered = [](const std::string& base64, auto change) {
    SignatureFile parts = SignatureFile::from(base64);
    change(parts);
    return parts.to_base64_text();
  };
  struct Case {
    const char* what;
    std::string signature;
    std::string error;
  };
  // Prints as 807060504030201: last byte first, leading zero dropped.
  const std::string wrong_id = key_id_text(MinisignKeyId{1, 2, 3, 4, 5, 6, 7, 8});
  // Offsets into the decoded signature line: 0 and 1 hold the algorithm, 2 to 9 the key id, 10 to
  // 73 the signature, so indexes 20 and 40 both hit signature bytes. Turning "ED" into "Ed" makes
  // the verifier check the file itself where the hash was signed. Cutting three characters from
  // padded base64 leaves one over, which cannot form a byte.
  const Case cases[] = {
      {"signed by a key that is not trusted", testing::sign(file(), *other_),
       "the update is signed with key " + key_id_text(other_key.key_id) +
           ", which is not a trusted key"},
      {"another key's signature under the trusted key's id",
       altered(testing::sign(file(), *other_),
               [&](SignatureFile& s) {
                 // With the trusted key's id in place the key lookup succeeds, so the refusal has
                 // to come from the signature check.
                 s.signature.replace(2, 8, reinterpret_cast<const char*>(trusted_key.key_id.data()), 8);
               }),
       "the update's signature does not match the download"},
      {"wrong key id", altered(good, [](SignatureFile& s) { s.signature.replace(2, 8, "\1\2\3\4\5\6\7\x08"); }),
       "the update is signed with key " + wrong_id + ", which is not a trusted key"},
      {"signature bytes changed", altered(good, [](SignatureFile& s) { s.signature[20] ^= 1; }),
       "the update's signature does not match the download"},
      {"legacy signature bytes changed",
       altered(good_legacy, [](SignatureFile& s) { s.signature[40] ^= 1; }),
       "the update's signature does not match the download"},
      {"prehashed marked as legacy", altered(good, [](SignatureFile& s) { s.signature[1] = 'd'; }),
       "the update's signature does not match the download"},
      {"trusted comment altered",
       altered(good, [](SignatureFile& s) { s.trusted = "trusted comment: release 9.9.9"; }),
       "the trusted comment of the update's signature does not verify"},
      {"global signature changed", altered(good, [](SignatureFile& s) { s.global[0] ^= 1; }),
       "the trusted comment of the update's signature does not verify"},
      {"unknown algorithm", altered(good, [](SignatureFile& s) { s.signature.replace(0, 2, "EX"); }),
       "the update's signature uses an unknown algorithm"},
      {"damaged base64", good.substr(0, 40) + "!" + good.substr(41), "the update's signature is not valid base64"},
      {"cut short", good.substr(0, good.size() - 3), "the update's signature is not valid base64"},
      {"not a signature file", to_base64("hello\n"), "the update's signature is not a minisign signature"},
      {"signature line too short",
       altered(good, [](SignatureFile& s) { s.signature.resize(60); }),
       "the update's signature is not a minisign signature"},
      {"empty", "", "the update's signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    // Only one key is trusted here, so a signature by the other pair is refused at the key lookup.
    Status result = check(c.signature, {trusted_key});
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

TEST_F(MinisignTest, ModifiedFileDoesNotVerify) {
  const std::string signature = testing::sign(file(), *trusted_);
  const std::string legacy = testing::sign(file(), *trusted_, SignatureKind::kLegacy);
  std::string bytes = file_text(file());
  // Byte 3 is the space after "the"; flipping 0x20 turns it into a zero byte. The length stays 28,
  // so only the content can give the change away.
  bytes[3] ^= 0x20;
  ASSERT_TRUE(write_file(file(), bytes));
  EXPECT_EQ(check(signature, {key(*trusted_)}).error(),
            "the update's signature does not match the download");
  EXPECT_EQ(check(legacy, {key(*trusted_)}).error(),
            "the update's signature does not match the download");
  // The same XOR again restores the byte. The file is shared by the suite, and the last check
  // shows that the signature holds once more.
  bytes[3] ^= 0x20;
  ASSERT_TRUE(write_file(file(), bytes));
  EXPECT_TRUE(check(signature, {key(*trusted_)}));
}

TEST(MinisignKeyTest, RefusesTextThatIsNotAPublicKey) {
  const std::string line = "RWQzBSuYm2VpU6KMK3ijSiJMHXeGGBHQbOVfBc8hx5HAtIM0azLOzJbB";
  struct Case {
    std::string text;
    const char* error;
  };
  // Each text passes the checks before the one it targets. Dropping four base64 characters removes
  // three bytes and leaves 39 of the 42, while swapping the first two bytes for "Xx" keeps the
  // length and so reaches the algorithm check.
  const Case cases[] = {
      {"", "not a minisign public key: it needs a comment line and a key line"},
      {"not base64!", "not a minisign public key: the text is not valid base64"},
      {to_base64(line + "\n"), "not a minisign public key: it needs a comment line and a key line"},
      {to_base64("untrusted comment: k\n" + line.substr(4) + "\n"),
       "not a minisign public key: the key line is not 42 bytes of base64"},
      {to_base64("untrusted comment: k\n" + to_base64("Xx" + from_base64(line).substr(2)) + "\n"),
       "not a minisign public key: unknown algorithm"},
  };
  for (const Case& c : cases) {
    Result<MinisignPublicKey> key = parse_minisign_public_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error(), c.error) << c.text;
  }
  // The same key line is accepted inside a file with Windows line ends, as the carriage returns
  // are dropped when it is split into lines.
  EXPECT_TRUE(parse_minisign_public_key(to_base64("untrusted comment: k\r\n" + line + "\r\n")));
}

// Ties three places together: app.json must hold exactly the base64 of release-key.pub, so
// replacing one without the other fails here, and the keys built into the program must parse as
// well.
TEST(MinisignKeyTest, ReleaseKeyInConfigurationIsThePubFileAndBuiltInKeysParse) {
  const fs::path config = fs::path(TESSALINE_SOURCE_DIR) / "config";
  const nlohmann::json app = nlohmann::json::parse(file_text(config / "app.json"));
  const std::string configured = app["plugins"]["updater"]["pubkey"].get<std::string>();
  EXPECT_EQ(configured.size(), 152u);
  EXPECT_EQ(configured, to_base64(file_text(config / "release-key.pub")));
  EXPECT_TRUE(parse_minisign_public_key(configured));
  const std::vector<std::string> built_in = built_in_update_keys();
  // Without this, an empty list would skip the loop and the test would pass with no key looked at.
  ASSERT_FALSE(built_in.empty());
  for (const std::string& k : built_in) {
    EXPECT_TRUE(parse_minisign_public_key(k)) << k;
  }
}

}  // namespace
}  // namespace tessaline
