#pragma once

// The practice settings file (config.yaml), its two line edits, the marker files and the
// practice form's save. The file is edited as text, line by line (support/lines.h), never parsed
// as YAML: comments, order and every other line survive.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/credentials.h"
#include "settings/data_dir.h"

namespace tessaline {

// The practice form as the page sends it to save_config.
struct PracticeForm {
  std::string name;
  std::string business;
  std::string email;
  std::string api_key;  // may be empty
  std::optional<bool> install_transcription;    // nullopt: not given
  std::optional<bool> enable_profile_learning;  // nullopt: not given
};

// A value made safe inside double quotes: backslashes doubled, then double quotes escaped.
std::string yaml_quote_escape(std::string_view value);

// The text of set_practitioner's refusal.
inline constexpr std::string_view kControlInDetailsText =
    "Name, practice name and email cannot contain control characters";

// Replaces the values of the "name:", "business_name:" and "email:" lines of the
// "practitioner:" section (at any depth, every occurrence) with the quoted, escaped values. Keys
// that are missing are not added. The result follows the line model. A value with a control
// character is refused with kControlInDetailsText: a line feed in it would end the section.
Result<std::string> set_practitioner(std::string_view text, std::string_view name,
                                     std::string_view business_name, std::string_view email);

// Points the "ai:" section at the provider that matches the code's kind (openai with model
// "gpt-5.6" for OpenAI and Groq keys, anthropic with "claude-sonnet-4-6" otherwise). When the
// section already names that provider the text comes back unchanged, byte for byte.
std::string set_ai_provider(std::string_view text, std::string_view access_code);
// The same for a code of this kind.
std::string set_ai_provider_for(std::string_view text, CredentialKey kind);

// Storing a code writes .env first and config.yaml second; a process killed in between leaves
// a code whose provider the settings do not name. When .env holds exactly one credential with a
// value and config.yaml names the other of the two providers the host writes (anthropic,
// openai), points the "ai:" section at the code's provider as storing it would have; a provider
// chosen by hand (ollama, say) is left alone. Gives the provider written; nothing when the two agree,
// when either file is missing or unreadable, or when .env holds no code or several; or the
// write's error ("Could not write config.yaml: ..."). Never names the code. Start-up, main thread.
Result<std::optional<std::string>> repair_ai_provider(const DataDir& data_dir);

// What save_config writes: config.yaml, the credential, setup_complete and the profile-learning
// marker, in that order. The failing step's text (what came before it stays written). An access
// code that is empty once cleaned counts as none: the credentials and the provider stay as they
// are. Every file it writes is readable by its owner only. Main thread.
Status save_config(const DataDir& data_dir, const PracticeForm& form);

// Whether the transcription models are in place (the transcription_ready marker). Main thread.
bool transcription_ready(const DataDir& data_dir);

}  // namespace tessaline
