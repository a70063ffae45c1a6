#include "settings/credentials.h"

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/files.h"
#include "settings/baked_token.h"
#include "settings/practice_settings.h"
#include "settings/text.h"
#include "support/ascii.h"
#include "support/lines.h"
#include "support/log.h"

namespace tessaline {
namespace {

// The vendors' published API-key prefixes. Anthropic's begins with OpenAI's, so it is tested
// first.
constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kOpenAiPrefix = "sk-";
constexpr std::string_view kGroqPrefix = "gsk_";

bool is_quote(char c) { return c == '"' || c == '\''; }

// The credential key a line belongs to: it begins, at its first character, with the key and
// "=". Case-sensitive; indented or commented lines belong to none.
std::optional<std::size_t> credential_line_key(std::string_view line) {
  for (std::size_t i = 0; i < kCredentialKeyNames.size(); ++i) {
    const std::string_view key = kCredentialKeyNames[i];
    if (line.starts_with(key) && line.substr(key.size()).starts_with('=')) return i;
  }
  return std::nullopt;
}

Result<std::string> read_env_text(const std::filesystem::path& env) {
  // Read as bytes: a file with a stray non-UTF-8 byte is still edited line by line rather than
  // replaced, so its other lines survive.
  Result<std::string> read = read_file_bytes(env);
  if (read) return read;
  // Only a file that is not there counts as empty. One that exists but cannot be read (its
  // permissions, say) holds the dashboard's other settings, which a replace would lose.
  if (Result<FileKind> kind = examine(env); kind && *kind == FileKind::kMissing) {
    return std::string();
  }
  return make_error("Could not read .env: " + read.error());
}

}  // namespace

std::string_view credential_key_name(CredentialKey key) {
  return kCredentialKeyNames[static_cast<std::size_t>(key)];
}

std::string clean_access_code(std::string_view text) {
  std::string_view code = trim(text);
  for (std::string_view key : {"tessaline_token=", "anthropic_api_key=", "openai_api_key="}) {
    if (starts_with_ignoring_ascii_case(code, key)) {
      code = trim(code.substr(key.size()));
      break;
    }
  }
  while (!code.empty() && is_quote(code.front())) code.remove_prefix(1);
  while (!code.empty() && is_quote(code.back())) code.remove_suffix(1);
  return std::string(trim(code));
}

CredentialKey classify_access_code(std::string_view cleaned) {
  if (cleaned.starts_with(kAnthropicPrefix)) return CredentialKey::kAnthropicApiKey;
  if (cleaned.starts_with(kOpenAiPrefix)) return CredentialKey::kOpenAiApiKey;
  if (cleaned.starts_with(kGroqPrefix)) return CredentialKey::kOpenAiApiKey;
  return CredentialKey::kTessalineToken;
}

bool is_empty_access_code(std::string_view code) { return clean_access_code(code).empty(); }

Result<std::string> upsert_access_code(std::string_view text, std::string_view code) {
  const std::string cleaned = clean_access_code(code);
  if (cleaned.empty()) return make_error(std::string(kEmptyCodeText));
  if (has_control_character_or_line_separator(cleaned)) {
    return make_error(std::string(kControlInCodeText));
  }
  const auto target = static_cast<std::size_t>(classify_access_code(cleaned));
  const std::string new_line = std::string(kCredentialKeyNames[target]) + "=" + cleaned;

  std::vector<Line> lines = split_lines_keeping_ends(text);
  bool found = false;
  for (Line& line : lines) {
    const std::optional<std::size_t> key = credential_line_key(line.text);
    if (!key) continue;
    if (*key == target) {
      line.text = new_line;
      found = true;
    } else {
      // Only one credential is active at a time.
      line.text = std::string(kCredentialKeyNames[*key]) + "=";
    }
  }
  if (!found) append_line(lines, new_line);
  return join_lines_keeping_ends(lines);
}

bool has_stored_credential(std::string_view text) {
  for (const std::string& line : split_lines(text)) {
    const std::optional<std::size_t> key = credential_line_key(line);
    if (!key) continue;
    if (!trim(std::string_view(line).substr(kCredentialKeyNames[*key].size() + 1)).empty()) {
      return true;
    }
  }
  return false;
}

std::optional<CredentialKey> stored_credential_kind(std::string_view text) {
  std::optional<std::size_t> found;
  for (const std::string& line : split_lines(text)) {
    const std::optional<std::size_t> key = credential_line_key(line);
    if (!key) continue;
    if (trim(std::string_view(line).substr(kCredentialKeyNames[*key].size() + 1)).empty()) continue;
    if (found && *found != *key) return std::nullopt;
    found = key;
  }
  if (!found) return std::nullopt;
  return static_cast<CredentialKey>(*found);
}

namespace {

// Every store of a code reads, edits and replaces .env and config.yaml; stores from different
// threads (a command on the main thread, deep links on their worker) take turns, so that none
// loses another's edit.
std::mutex& code_store_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The .env text with each code stored in turn; `stored` gets the codes that were.
Result<std::string> upsert_access_codes(std::string text, std::span<const std::string> codes,
                                        std::vector<std::string_view>& stored) {
  std::optional<std::string> refused;
  for (const std::string& code : codes) {
    Result<std::string> updated = upsert_access_code(text, code);
    if (!updated) {
      refused = updated.error();
      continue;
    }
    text = std::move(*updated);
    stored.push_back(code);
  }
  if (stored.empty() && refused) return make_error(*refused);
  return text;
}

Status write_access_codes_locked(const DataDir& data_dir, std::span<const std::string> codes,
                                 std::vector<std::string_view>& stored) {
  const std::filesystem::path env = data_dir.env();
  Result<std::string> text = read_env_text(env);
  if (!text) return text.take_error();
  Result<std::string> updated = upsert_access_codes(std::move(*text), codes, stored);
  if (!updated) return updated.take_error();
  // The file holds API keys: owner-only on POSIX, also when it replaces a wider one.
  if (Status written = replace_file_atomically(env, *updated, FileMode::kOwnerOnly); !written) {
    stored.clear();
    return make_error("Could not write .env: " + written.error());
  }
  return {};
}

}  // namespace

Status write_access_code(const DataDir& data_dir, std::string_view code) {
  std::lock_guard lock(code_store_mutex());
  std::vector<std::string_view> stored;
  const std::string one(code);
  return write_access_codes_locked(data_dir, std::span(&one, 1), stored);
}

StoredAccessCode store_access_codes(const DataDir& data_dir, std::span<const std::string> codes) {
  std::lock_guard lock(code_store_mutex());
  StoredAccessCode result;
  std::vector<std::string_view> stored;
  result.credential = write_access_codes_locked(data_dir, codes, stored);
  if (!result.credential) return result;
  // A settings file that cannot be read keeps its provider; the new code still takes effect.
  const std::filesystem::path config = data_dir.config();
  if (Result<std::string> read = read_file(config)) {
    std::string updated = *read;
    for (std::string_view code : stored) updated = set_ai_provider(updated, code);
    if (updated != *read) {
      result.provider = replace_file_atomically(config, updated, FileMode::kOwnerOnly);
    }
  }
  return result;
}

StoredAccessCode store_access_code(const DataDir& data_dir, std::string_view code) {
  const std::string one(code);
  return store_access_codes(data_dir, std::span(&one, 1));
}

Status save_api_key(const DataDir& data_dir, const std::string& api_key) {
  const std::string_view code = trim(api_key);
  // Quotes alone, or a pasted "TESSALINE_TOKEN=" with nothing after it, are no code either.
  if (is_empty_access_code(code)) return make_error(std::string(kEmptyCodeText));
  StoredAccessCode stored = store_access_code(data_dir, code);
  if (!stored.credential) return stored.credential.take_error();
  if (!stored.provider) return make_error("Could not write config.yaml: " + stored.provider.error());
  return {};
}

bool ai_configured_in(const DataDir& data_dir, std::string_view baked_token) {
  if (!trim(baked_token).empty()) return true;
  Result<std::string> read = read_file_bytes(data_dir.env());
  return read && has_stored_credential(*read);
}

bool ai_already_configured(const DataDir& data_dir) {
  return ai_configured_in(data_dir, baked_access_token());
}

void seed_baked_access_token(const DataDir& data_dir, std::string_view baked_token) {
  const std::string_view token = trim(baked_token);
  if (token.empty()) return;
  const std::filesystem::path env = data_dir.env();
  Result<std::string> text = read_env_text(env);
  if (!text) {
    log_line(LogTag::kTessaline, "could not seed baked token into .env: " + text.error());
    return;
  }
  if (has_stored_credential(*text)) return;
  Result<std::string> updated = upsert_access_code(*text, token);
  if (!updated) {
    log_line(LogTag::kTessaline, "could not seed baked token into .env: " + updated.error());
    return;
  }
  if (Status written = replace_file_atomically(env, *updated, FileMode::kOwnerOnly); !written) {
    log_line(LogTag::kTessaline, "could not seed baked token into .env: " + written.error());
  }
}

}  // namespace tessaline
