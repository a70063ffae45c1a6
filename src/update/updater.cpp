/*
 * Turns the static configuration into an Updater and carries an update from manifest to installed
 * release. build refuses unusable settings up front, so the later steps can rely on a first
 * endpoint, parsed keys and a parsed current version. The FoundUpdate from check goes into
 * download_and_install, which makes the refusals that need no download first, then fetches,
 * verifies and installs.
 */
#include "update/updater.h"

#include <system_error>

#include "settings/data_dir.h"
#include "update/manifest.h"

namespace tessaline {

UpdaterConfig shipped_updater_config(const nlohmann::json& plugins, std::string current_version,
                                     std::filesystem::path program_dir,
                                     std::filesystem::path data_dir) {
  UpdaterConfig config;
  // When `plugins` is not an object this is end(), so the endpoints are skipped and build reports
  // that none is configured.
  const auto updater = plugins.is_object() ? plugins.find("updater") : plugins.end();
  if (updater != plugins.end() && updater->is_object()) {
    const auto endpoints = updater->find("endpoints");
    if (endpoints != updater->end() && endpoints->is_array()) {
      for (const auto& endpoint : *endpoints) {
        if (endpoint.is_string()) config.endpoints.push_back(endpoint.get<std::string>());
      }
    }
  }
  config.trusted_keys = built_in_update_keys();
  config.current_version = std::move(current_version);
  config.program_dir = std::move(program_dir);
  config.data_dir = std::move(data_dir);
  return config;
}

Updater::Updater(UpdaterConfig config, SemVer current, std::vector<MinisignPublicKey> keys)
    : config_(std::move(config)), current_(std::move(current)), keys_(std::move(keys)) {}

Result<Updater> Updater::build(UpdaterConfig config) {
  // Must come before front(), which is undefined on an empty vector. Only the first endpoint is
  // examined because check() asks no other.
  if (config.endpoints.empty()) return make_error("no update endpoint is configured");
  if (!is_https_url(config.endpoints.front())) {
    return make_error("the update endpoint is not an https URL: " + config.endpoints.front());
  }
  if (config.trusted_keys.empty()) return make_error("this build trusts no update key");
  std::vector<MinisignPublicKey> keys;
  for (std::size_t i = 0; i < config.trusted_keys.size(); ++i) {
    // One unreadable key fails the whole build rather than being skipped. The message counts from
    // one: a bad entry at index 1 is reported as key 2.
    Result<MinisignPublicKey> key = parse_minisign_public_key(config.trusted_keys[i]);
    if (!key) {
      return make_error("trusted update key " + std::to_string(i + 1) + " is " + key.error());
    }
    keys.push_back(*key);
  }
  Result<SemVer> current = parse_semver(config.current_version);
  if (!current) return make_error("the running version is " + current.error());
  return Updater(std::move(config), std::move(*current), std::move(keys));
}

Result<std::optional<FoundUpdate>> Updater::check() const {
  Result<std::string> body =
      https_get(config_.endpoints.front(), config_.manifest_size_cap, config_.https);
  if (!body) return body.take_error();
  Result<Manifest> manifest = parse_manifest(*body);
  if (!manifest) return manifest.take_error();
  // Equal is not newer: with 1.4.0 running, a manifest at 1.4.0 or 1.3.9 gives an empty optional,
  // which is a success. Coming before the artifact lookup, this makes a missing platform entry an
  // error only for a newer release.
  if (compare_semver(manifest->semver, current_) <= 0) return std::optional<FoundUpdate>();
  Result<ReleaseArtifact> artifact = artifact_for(*manifest, config_.platform);
  if (!artifact) return artifact.take_error();
  return std::optional<FoundUpdate>(FoundUpdate{manifest->version, std::move(*artifact)});
}

Result<InstalledUpdate> Updater::download_and_install(
    const FoundUpdate& update, const ChunkCallback& on_chunk,
    const std::function<void()>& on_downloaded) const {
  // Before a byte is fetched: a signature that cannot even be read, or a program folder that
  // cannot take the update, would make the download wasted.
  Result<MinisignSignature> signature = parse_minisign_signature(update.artifact.signature);
  if (!signature) return signature.take_error();
  // The signature covers the file and this comment, not the manifest: without the comment an
  // older release, validly signed, could be served under a newer version. (The comment is only
  // trusted once the download verifies; one that does not match needs no download to refuse.)
  const std::string expected_comment = release_trusted_comment(update.version, config_.platform);
  if (signature->trusted_comment != expected_comment) {
    return make_error("the update's signature is for \"" + signature->trusted_comment +
                      "\", not for \"" + expected_comment + "\"");
  }
  Result<InstallPlan> plan = prepare_install(config_.program_dir, config_.data_dir, update.version);
  if (!plan) return plan.take_error();
  plan->unpack_limits = config_.unpack_limits;

  const std::filesystem::path download = DataDir(config_.data_dir).update_download();
  // Removes a partial or rejected download on each exit until `handed_on` is set, so it has to
  // exist before the fetch starts. The error_code overload keeps a failed removal from throwing
  // out of the destructor.
  struct RemoveOnFailure {
    const std::filesystem::path& path;
    bool handed_on = false;
    ~RemoveOnFailure() {
      std::error_code ignored;
      if (!handed_on) std::filesystem::remove(path, ignored);
    }
  } remove{download};

  // A copy, so the artifact's deadline leaves the options that check() uses for the manifest
  // alone.
  HttpsOptions https = config_.https;
  https.deadline = config_.artifact_deadline;
  if (Status fetched = https_download(update.artifact.url, download, config_.artifact_size_cap,
                                      https, on_chunk);
      !fetched) {
    return fetched.take_error();
  }
  // Reports the end of the transfer only; verification can still refuse the file.
  if (on_downloaded) on_downloaded();
  if (Status verified =
          verify_minisign(download, *signature, keys_, config_.legacy_signature_size_cap);
      !verified) {
    return verified.take_error();
  }
  // Set before the call: from here on the file is install_download's to deal with, and the guard
  // must leave it alone.
  remove.handed_on = true;
  return install_download(*plan, download);
}

}  // namespace tessaline
