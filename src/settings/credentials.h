#pragma once

// The credentials file (.env) and the classification of access codes. The file is edited as
// text, line by line (support/lines.h); only the lines of the three credential keys change.
// Access codes are secrets: nothing here writes one to a log or into an error text.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "shell/shell.h"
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
// for one with a control character (which would start a line of its own).
Result<std::string> upsert_access_code(std::string_view text, std::string_view code);

// True when a credential line carries a value that is not blank.
bool has_stored_credential(std::string_view text);

// Stores the code in data_dir/.env (a missing file counts as empty). The file is replaced
// atomically and is readable by its owner only. Errors, with nothing written: "Could not read
// .env: " and the system's text for a file that exists but cannot be read (its other lines would
// be lost), the refusals of upsert_access_code, "Could not write .env: " and the system's text.
// Callable from any thread.
Status write_access_code(const std::filesystem::path& data_dir, std::string_view code);

// Stops the dashboard server in the state's slot (under its lock) and starts a new launch through
// the application's spawn_server_launch. Main thread (the stop may wait for the old child).
void restart_dashboard_server(App& app, const AppState& state);

// The body of save_api_key: null, or the failing step's text (kEmptyCodeText for a code that is
// empty once cleaned). Main thread.
Result<Json> save_api_key(App& app, const AppState& state, const std::string& api_key);

// The body of ai_already_configured: a boolean. Never fails. Main thread.
Result<Json> ai_already_configured(const AppState& state);
// The same with the baked access token given, for tests.
bool ai_configured_in(const std::filesystem::path& data_dir, std::string_view baked_token);

// First-run seeding of a build-time access token into data_dir/.env: only a non-blank token,
// and only when the file holds no credential yet. A file that exists but cannot be read is left
// alone. A failure leaves one line on standard error (never the token) and is otherwise ignored.
// Launch worker thread.
void seed_baked_access_token(const std::filesystem::path& data_dir, std::string_view baked_token);

}  // namespace tessaline
