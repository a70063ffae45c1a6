/*
 * Feeds literal JSON texts to parse_manifest and asks artifact_for for single platforms, comparing
 * results and exact error texts. The split between the two is part of what is tested: shape errors
 * fail the parse, while a missing platform or an unsuitable URL shows only when that platform is
 * asked for.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// "mirror" at the top and "size" inside a platform entry are the unknown keys; neither may disturb
// the fields around it.
TEST(ManifestTest, ReadsVersionNotesAndPlatformsIgnoringUnknownKeys) {
  Result<Manifest> manifest = parse_manifest(R"({
    "version": "0.1.1079",
    "notes": "Faster start",
    "pub_date": "2025-03-01T12:00:00Z",
    "mirror": {"anything": true},
    "platforms": {
      "linux-x86_64": {"url": "https://tessaline.app/d/t.tar.gz", "signature": "c2ln", "size": 12},
      "windows-x86_64": {"url": "https://tessaline.app/d/t.exe", "signature": "c2lnMg=="}
    }
  })");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "0.1.1079");
  // The version is kept twice, as written and parsed, so the number after the last dot is
  // available as a number.
  EXPECT_EQ(manifest->semver.patch, 1079u);
  // Comparing the optional with text also fails when it is empty, so no separate check for a value
  // is needed.
  EXPECT_EQ(manifest->notes, "Faster start");
  EXPECT_EQ(manifest->pub_date, "2025-03-01T12:00:00Z");
  Result<ReleaseArtifact> linux_artifact = artifact_for(*manifest, "linux-x86_64");
  ASSERT_TRUE(linux_artifact) << linux_artifact.error();
  EXPECT_EQ(linux_artifact->url, "https://tessaline.app/d/t.tar.gz");
  EXPECT_EQ(linux_artifact->signature, "c2ln");
  Result<ReleaseArtifact> windows_artifact = artifact_for(*manifest, "windows-x86_64");
  ASSERT_TRUE(windows_artifact);
  EXPECT_EQ(windows_artifact->signature, "c2lnMg==");
}

// An empty "platforms" object is accepted too; only asking for an artifact would then fail.
TEST(ManifestTest, NotesAndDateAreOptional) {
  Result<Manifest> manifest = parse_manifest(R"({"version": "1.0.0", "platforms": {}})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_FALSE(manifest->notes);
  EXPECT_FALSE(manifest->pub_date);
}

TEST(ManifestTest, RefusesMalformedManifests) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Byte positions count from 1: in the third text the object ends at byte 37, a space follows,
  // and the stray x is byte 39. The number 1e999 is too large for a double and fails the parse
  // although "size" is a key that would be ignored.
  const Case cases[] = {
      {"<html>", "the manifest is not valid JSON (at byte 1)"},
      {"", "the manifest is not valid JSON (at byte 1)"},
      {R"({"version": "1.0.0", "platforms": {}} x)", "the manifest is not valid JSON (at byte 39)"},
      {R"({"version": "1.0.0", "platforms": {}, "size": 1e999})",
       "the manifest is not valid JSON (a number is out of range)"},
      {"[1]", "the manifest is not a JSON object"},
      {R"({"platforms": {}})", "the manifest's \"version\" is missing or not text"},
      {R"({"version": 2, "platforms": {}})", "the manifest's \"version\" is missing or not text"},
      {R"({"version": "v2", "platforms": {}})",
       "the manifest's \"version\" is not a semantic version: \"v2\""},
      {R"({"version": "1.0.0"})", "the manifest's \"platforms\" is missing or not an object"},
      {R"({"version": "1.0.0", "platforms": []})",
       "the manifest's \"platforms\" is missing or not an object"},
      {R"({"version": "1.0.0", "notes": 3, "platforms": {}})", "the manifest's \"notes\" is not text"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a/b"}}})",
       "the manifest's entry for linux-x86_64 needs \"url\" and \"signature\" as text"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": "https://a/b"}})",
       "the manifest's entry for linux-x86_64 needs \"url\" and \"signature\" as text"},
  };
  for (const Case& c : cases) {
    Result<Manifest> manifest = parse_manifest(c.json);
    ASSERT_FALSE(manifest) << c.json;
    EXPECT_EQ(manifest.error(), c.error) << c.json;
  }
}

TEST(ManifestTest, ArtifactNeedsThePlatformAndAnHttpsUrl) {
  Result<Manifest> manifest = parse_manifest(R"({"version": "1.0.0", "platforms": {
      "windows-x86_64": {"url": "https://a.example/x.exe", "signature": "s"},
      "linux-x86_64": {"url": "http://a.example/x.tar.gz", "signature": "s"},
      "linux-arm64": {"url": "https://", "signature": "s"},
      "other": {"url": "not a url", "signature": "s"}}})");
  // Parsing succeeds although three of the four URLs are unusable, because only their type is
  // checked at this point.
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(artifact_for(*manifest, "darwin").error(), "the manifest has no release for darwin");
  EXPECT_EQ(artifact_for(*manifest, "linux-x86_64").error(),
            "the manifest's URL for linux-x86_64 is not an https URL: http://a.example/x.tar.gz");
  // This address has the right scheme but no host.
  EXPECT_FALSE(artifact_for(*manifest, "linux-arm64"));
  EXPECT_EQ(artifact_for(*manifest, "other").error(),
            "the manifest's URL for other is not an https URL: not a url");
  EXPECT_TRUE(artifact_for(*manifest, "windows-x86_64"));
}

}  // namespace
}  // namespace tessaline
