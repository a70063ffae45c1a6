/*
 * Turns the release manifest's JSON into a Manifest and picks one platform's artifact out of it.
 * parse_manifest checks the fields in turn and stops at the first problem, so a caller gets either
 * a complete Manifest or one error text. It does not judge URLs; artifact_for does that for the
 * platform it is asked for, so code that reads the platforms map directly goes without that check.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "support/json_parse.h"
#include "support/url.h"

namespace tessaline {
namespace {

using nlohmann::json;

// Success with an empty optional means the key is missing or null; success with a value means it
// held text; a value of another type is an error. Callers test the outer Result first and the
// optional second.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return make_error(std::string("the manifest's \"") + key + "\" is not text");
  }
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  return "tessaline " + std::string(version) + " " + std::string(platform);
}

bool is_https_url(std::string_view url) {
  const std::optional<Url> parsed = parse_url(url);
  // The host may be absent or present but empty, and neither counts.
  return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty();
}

Result<Manifest> parse_manifest(std::string_view json_text) {
  JsonParseError why;
  Result<json> parsed = parse_json(json_text, JsonLimits{1u << 20, 64}, &why);
  if (!parsed) {
    switch (why.kind) {
      case JsonFailure::kSyntax:
        return make_error("the manifest is not valid JSON (at byte " + std::to_string(why.byte) + ")");
      case JsonFailure::kOutOfRange:
        return make_error("the manifest is not valid JSON (a number is out of range)");
      default:
        return make_error("the manifest is refused: " + parsed.error());
    }
  }
  const json& root = *parsed;
  if (!root.is_object()) return make_error("the manifest is not a JSON object");

  Manifest manifest;
  const auto version = root.find("version");
  if (version == root.end() || !version->is_string()) {
    return make_error("the manifest's \"version\" is missing or not text");
  }
  manifest.version = version->get<std::string>();
  Result<SemVer> semver = parse_semver(manifest.version);
  // The parser's text completes the sentence: for "v2" it reads "... is not a semantic version:
  // "v2"".
  if (!semver) return make_error("the manifest's \"version\" is " + semver.error());
  manifest.semver = std::move(semver.value());

  Result<std::optional<std::string>> notes = optional_text(root, "notes");
  if (!notes) return notes.take_error();
  manifest.notes = std::move(notes.value());
  Result<std::optional<std::string>> pub_date = optional_text(root, "pub_date");
  if (!pub_date) return pub_date.take_error();
  manifest.pub_date = std::move(pub_date.value());

  const auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object()) {
    return make_error("the manifest's \"platforms\" is missing or not an object");
  }
  for (const auto& [name, entry] : platforms->items()) {
    // An entry that is no object, such as a bare URL string, gets end() for both and fails with
    // the same message as a missing field. One such entry fails the whole manifest.
    const auto url = entry.is_object() ? entry.find("url") : entry.end();
    const auto signature = entry.is_object() ? entry.find("signature") : entry.end();
    if (!entry.is_object() || url == entry.end() || !url->is_string() ||
        signature == entry.end() || !signature->is_string()) {
      return make_error("the manifest's entry for " + name +
                        " needs \"url\" and \"signature\" as text");
    }
    manifest.platforms.emplace(name,
                               ReleaseArtifact{url->get<std::string>(), signature->get<std::string>()});
  }
  return manifest;
}

Result<ReleaseArtifact> artifact_for(const Manifest& manifest, std::string_view platform) {
  // The map's std::less<> lets find() take the string_view without building a string.
  const auto it = manifest.platforms.find(platform);
  if (it == manifest.platforms.end()) {
    return make_error("the manifest has no release for " + std::string(platform));
  }
  if (!is_https_url(it->second.url)) {
    return make_error("the manifest's URL for " + std::string(platform) +
                      " is not an https URL: " + it->second.url);
  }
  return it->second;
}

}  // namespace tessaline
