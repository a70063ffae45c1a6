#pragma once

// The update service: asks the manifest endpoint for a newer release, downloads this platform's
// artifact, verifies its minisign signature against the trusted keys and installs it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "update/https_client.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace tessaline {

struct UpdaterConfig {
  // The manifest endpoints of the static configuration; the first is asked.
  std::vector<std::string> endpoints;
  // The trusted public keys (base64 text of minisign public key files); a signature by any of
  // them counts. The build's keys: built_in_update_keys().
  std::vector<std::string> trusted_keys;
  // The running version (the static configuration's).
  std::string current_version;
  // The running executable's folder, whose program folder an update replaces (Linux).
  std::filesystem::path program_dir;
  // The data folder: the download goes to a temporary file here; Windows keeps the installer.
  std::filesystem::path data_dir;
  // The manifest's request runs under these options as they stand; the artifact's with
  // `artifact_deadline` as its deadline.
  HttpsOptions https;
  std::chrono::seconds artifact_deadline{3600};
  std::uint64_t manifest_size_cap = 1u << 20;     // 1 MiB
  std::uint64_t artifact_size_cap = 1ull << 30;   // 1 GiB
  // A legacy ("Ed") signature is checked for artifacts up to this size only (minisign.h).
  std::uint64_t legacy_signature_size_cap = kLegacySignatureSizeCap;
  // What the Linux release archive may unpack to.
  UnpackLimits unpack_limits;
  // The manifest's platform key; platform_key() unless a test asks for another.
  std::string platform = std::string(platform_key());
};

// An update found by a check.
struct FoundUpdate {
  std::string version;
  ReleaseArtifact artifact;
};

class Updater {
 public:
  // Checks the configuration: an https endpoint, at least one trusted key and each a minisign
  // public key, a semantic current version. Fails with a text that says what is wrong.
  static Result<Updater> build(UpdaterConfig config);

  // Fetches and reads the manifest. Nothing when its version is not newer than the running one;
  // fails when the manifest cannot be fetched, is not a manifest, has no entry for this platform
  // or an entry whose URL is not https. Blocks; any thread.
  Result<std::optional<FoundUpdate>> check() const;

  // Checks that the update can be installed here and that its signature's trusted comment names
  // this product, this platform and the manifest's version (release_trusted_comment), downloads
  // the artifact to a temporary file in the data folder (calling `on_chunk` per chunk and
  // `on_downloaded` once it is complete), verifies its signature, and installs it. Nothing is
  // unpacked or kept before the signature verifies; the temporary file never outlives the call.
  // Blocks; any thread.
  Result<InstalledUpdate> download_and_install(const FoundUpdate& update,
                                               const ChunkCallback& on_chunk,
                                               const std::function<void()>& on_downloaded) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, SemVer current, std::vector<MinisignPublicKey> keys);

  UpdaterConfig config_;
  SemVer current_;
  std::vector<MinisignPublicKey> keys_;
};

// The shipped configuration: the endpoints of the static configuration's "updater" plug-in
// settings (`plugins` is the "plugins" object of config/app.json; anything missing gives no
// endpoint, which the updater reports), the build's trusted keys, this platform, and the default
// limits and time-outs.
UpdaterConfig shipped_updater_config(const nlohmann::json& plugins, std::string current_version,
                                     std::filesystem::path program_dir,
                                     std::filesystem::path data_dir);

// The trusted keys this build was made with (the build setting TESSALINE_UPDATE_KEYS; by default
// the release key of config/app.json).
std::vector<std::string> built_in_update_keys();

}  // namespace tessaline
