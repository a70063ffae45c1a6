#include "settings/practice_settings.h"

#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "settings/credentials.h"
#include "settings/text.h"
#include "support/lines.h"

namespace tessaline {
namespace {

constexpr std::string_view kPractitionerHeader = "practitioner:";
constexpr std::string_view kAiHeader = "ai:";
constexpr std::string_view kProviderKey = "provider:";
constexpr std::string_view kModelKey = "model:";

// A top-level line is empty or starts with neither a space nor a tab; it opens a section when
// its trimmed text begins with the header and closes any section otherwise (so does a blank
// line). Indented lines keep whatever section they are in.
class SectionWalker {
 public:
  explicit SectionWalker(std::string_view header) : header_(header) {}

  // Feeds the next line; true when it is an indented line inside the section.
  bool indented_in_section(std::string_view line) {
    const bool top_level = line.empty() || (line[0] != ' ' && line[0] != '\t');
    if (top_level) {
      in_section_ = trim_start(line).starts_with(header_);
      return false;
    }
    return in_section_;
  }

 private:
  std::string_view header_;
  bool in_section_ = false;
};

std::string_view indentation_of(std::string_view line) {
  return line.substr(0, line.size() - trim_start(line).size());
}

std::string quoted_line(std::string_view indentation, std::string_view key,
                        std::string_view quoted_value) {
  std::string out(indentation);
  out += key;
  out += " \"";
  out += quoted_value;
  out += '"';
  return out;
}

// The provider the "ai:" section names now (the last provider line wins), without comment,
// white space and quotes; empty when there is none.
std::string current_provider(const std::vector<Line>& lines) {
  SectionWalker section(kAiHeader);
  std::string provider;
  for (const Line& line : lines) {
    if (!section.indented_in_section(line.text)) continue;
    std::string_view trimmed = trim_start(line.text);
    if (!trimmed.starts_with(kProviderKey)) continue;
    std::string_view value = trimmed.substr(kProviderKey.size());
    value = trim(value.substr(0, value.find('#')));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    provider = value;
  }
  return provider;
}

}  // namespace

std::string yaml_quote_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass gives the same result as doubling the backslashes first and escaping the quotes
  // second: the backslash written before a quote is never doubled.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> set_practitioner(std::string_view text, std::string_view name,
                                     std::string_view business_name, std::string_view email) {
  for (std::string_view value : {name, business_name, email}) {
    if (has_control_character(value)) return make_error(std::string(kControlInDetailsText));
  }
  const std::pair<std::string_view, std::string> keys[] = {
      {"name:", yaml_quote_escape(name)},
      {"business_name:", yaml_quote_escape(business_name)},
      {"email:", yaml_quote_escape(email)},
  };
  std::vector<Line> lines = split_lines_keeping_ends(text);
  SectionWalker section(kPractitionerHeader);
  for (Line& line : lines) {
    if (!section.indented_in_section(line.text)) continue;
    const std::string_view trimmed = trim_start(line.text);
    for (const auto& [key, value] : keys) {
      if (trimmed.starts_with(key)) {
        line.text = quoted_line(indentation_of(line.text), key, value);
        break;
      }
    }
  }
  return join_lines_keeping_ends(lines);
}

std::string set_ai_provider(std::string_view text, std::string_view access_code) {
  return set_ai_provider_for(text, classify_access_code(clean_access_code(access_code)));
}

std::string set_ai_provider_for(std::string_view text, CredentialKey kind) {
  const bool openai = kind == CredentialKey::kOpenAiApiKey;
  const std::string_view provider = openai ? "openai" : "anthropic";
  const std::string_view model = openai ? "gpt-5.6" : "claude-sonnet-4-6";

  std::vector<Line> lines = split_lines_keeping_ends(text);
  if (current_provider(lines) == provider) return std::string(text);

  SectionWalker section(kAiHeader);
  for (Line& line : lines) {
    if (!section.indented_in_section(line.text)) continue;
    const std::string_view trimmed = trim_start(line.text);
    if (trimmed.starts_with(kProviderKey)) {
      line.text = quoted_line(indentation_of(line.text), kProviderKey, provider) +
                  "          # anthropic | openai | ollama";
    } else if (trimmed.starts_with(kModelKey)) {
      line.text = quoted_line(indentation_of(line.text), kModelKey, model);
    }
  }
  return join_lines_keeping_ends(lines);
}

Status save_config(const DataDir& data_dir, const PracticeForm& form) {
  const std::filesystem::path config = data_dir.config();
  Result<std::string> read = read_file(config);
  if (!read) return make_error("Could not read config.yaml: " + read.error());

  Result<std::string> edited = set_practitioner(*read, form.name, form.business, form.email);
  if (!edited) return edited.take_error();
  std::string text = std::move(*edited);
  const std::string_view code = trim(form.api_key);
  // Quotes alone or a bare "TESSALINE_TOKEN=" are no code: nothing to store, no provider switch.
  if (!is_empty_access_code(code)) {
    text = set_ai_provider(text, code);
    // The credential goes first: when it cannot be stored, config.yaml is left as it was.
    if (Status stored = write_access_code(data_dir, code); !stored) {
      return stored.take_error();
    }
  }
  // The practitioner's details are private on a shared machine, and so are the markers.
  if (Status written = replace_file_atomically(config, text, FileMode::kOwnerOnly); !written) {
    return make_error("Could not write config.yaml: " + written.error());
  }
  if (Status marked =
          replace_file_atomically(data_dir.setup_complete(), "1", FileMode::kOwnerOnly);
      !marked) {
    return marked.take_error();
  }
  if (form.enable_profile_learning) {
    // The dashboard treats a missing marker as "not asked"; a failed write loses nothing else.
    (void)replace_file_atomically(data_dir.profile_learning_requested(),
                                  *form.enable_profile_learning ? "on" : "off",
                                  FileMode::kOwnerOnly);
  }
  return {};
}

Result<std::optional<std::string>> repair_ai_provider(const DataDir& data_dir) {
  Result<std::string> env = read_file_bytes(data_dir.env());
  if (!env) return std::optional<std::string>();
  const std::optional<CredentialKey> kind = stored_credential_kind(*env);
  if (!kind) return std::optional<std::string>();
  const std::filesystem::path config = data_dir.config();
  Result<std::string> text = read_file(config);
  if (!text) return std::optional<std::string>();
  // Only a provider the host itself writes can be the remains of an interrupted store; any
  // other (a local model, say) was chosen by hand and stays.
  const std::string current = current_provider(split_lines_keeping_ends(*text));
  if (current != "anthropic" && current != "openai") return std::optional<std::string>();
  const std::string repaired = set_ai_provider_for(*text, *kind);
  if (repaired == *text) return std::optional<std::string>();
  if (Status written = replace_file_atomically(config, repaired, FileMode::kOwnerOnly); !written) {
    return make_error("Could not write config.yaml: " + written.error());
  }
  return std::optional<std::string>(*kind == CredentialKey::kOpenAiApiKey ? "openai" : "anthropic");
}

bool transcription_ready(const DataDir& data_dir) {
  return path_exists(data_dir.transcription_ready());
}

}  // namespace tessaline
