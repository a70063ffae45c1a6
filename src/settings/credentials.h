#pragma once

// The credentials file (.env) and the classification of access codes. The file is edited as
// text, line by line (support/lines.h); only the lines of the three credential keys change.
// Access codes are secrets: nothing here writes one to a log or into an error text.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/data_dir.h"
#include "support/result.h"

namespace tessaline {

// The credential keys, always in this order.
enum class CredentialKey { kTessalineToken, kAnthropicApiKey, kOpenAiApiKey };
inline constexpr std::array<std::string_view, 3> kCredentialKeyNames{
    "TESSALINE_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
std::string_view credential_key_name(CredentialKey key);

// A pasted code made usable: white space trimmed, a leading "KEY=" of one of the credential
// keys (any letter case) removed, then surrounding quotes and white space removed.
std::string clean_access_code(std::string_view text);

// Which key a cleaned code is stored under, from the vendors' published key prefixes
// (case-sensitive): Anthropic keys, then OpenAI and Groq keys (OpenAI-compatible); anything
// else, the empty code included, is a product access token.
CredentialKey classify_access_code(std::string_view cleaned);

// The texts of the codes the host refuses to store.
inline constexpr std::string_view kEmptyCodeText = "Access token cannot be empty";
inline constexpr std::string_view kControlInCodeText =
    "Access token cannot contain control characters";

// True when the code is empty once cleaned ("", quotes only, "TESSALINE_TOKEN=", white space):
// such a code is no code, and the host stores nothing for it.
bool is_empty_access_code(std::string_view code);

// The credentials text with the code stored: every line of the code's key replaced by
// "KEY=code", every line of the other two keys emptied to "KEY=", other lines untouched; the line
// is appended when the key had none. The result follows the line model (line feeds, no final
// line feed). Errors: kEmptyCodeText for a code that is empty once cleaned, kControlInCodeText
// for one with a control character or a line or paragraph separator (which would start a line
// of its own).
Result<std::string> upsert_access_code(std::string_view text, std::string_view code);

// True when a credential line carries a value that is not blank.
bool has_stored_credential(std::string_view text);

// The key whose lines carry the one stored code: nothing when no credential line has a value
// that is not blank, or when lines of two keys do (a file edited by hand).
std::optional<CredentialKey> stored_credential_kind(std::string_view text);

// Stores the code in data_dir/.env (a missing file counts as empty). The file is replaced
// atomically and is readable by its owner only. Errors, with nothing written: "Could not read
// .env: " and the system's text for a file that exists but cannot be read (its other lines would
// be lost), the refusals of upsert_access_code, "Could not write .env: " and the system's text.
// Callable from any thread.
Status write_access_code(const DataDir& data_dir, std::string_view code);

// What store_access_code managed.
struct StoredAccessCode {
  // The .env write ("Could not write .env: ..."); when it failed nothing else was tried.
  Status credential;
  // The config.yaml write, with the system's text only. Fine when the provider already matched
  // or the file could not be read (it then keeps its provider; the code still takes effect).
  Status provider;
};

// Stores a code that arrived after setup (tray form or deep link): the credential first, then
// config.yaml's "ai:" section pointed at the code's provider. Restarting the server is the
// caller's part. Any thread: stores (and write_access_code) from different threads take turns.
StoredAccessCode store_access_code(const DataDir& data_dir, std::string_view code);

// Stores several codes at once, each file read and written once: .env and config.yaml end as
// storing the codes one after another would leave them. A code upsert_access_code refuses is
// skipped (the error is the credential's only when every code was refused). Any thread.
StoredAccessCode store_access_codes(const DataDir& data_dir, std::span<const std::string> codes);

// What save_api_key writes: the code in .env, then the provider it belongs to in config.yaml.
// The failing step's text (kEmptyCodeText for a code that is empty once cleaned, and then
// nothing is written). Main thread.
Status save_api_key(const DataDir& data_dir, const std::string& api_key);

// Whether an access code is there to use: the build's access token, or a credential in .env.
// Main thread.
bool ai_already_configured(const DataDir& data_dir);
// The same with the baked access token given, for tests.
bool ai_configured_in(const DataDir& data_dir, std::string_view baked_token);

// First-run seeding of a build-time access token into data_dir/.env: only a non-blank token,
// and only when the file holds no credential yet. A file that exists but cannot be read is left
// alone. A failure leaves one line on standard error (never the token) and is otherwise ignored.
// Launch worker thread.
void seed_baked_access_token(const DataDir& data_dir, std::string_view baked_token);

}  // namespace tessaline
