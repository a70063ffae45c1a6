// The config.yaml editor: the practitioner's details and the AI provider change only the lines
// of their keys, each stays one line, a value cannot leave its quotes, no line is added or
// moved, and a second edit with the same values changes no line.
//
// Input: name, practice name, e-mail and access code, each ended by a NUL byte, then the text.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "line_compare.h"
#include "settings/credentials.h"
#include "settings/practice_settings.h"
#include "settings/text.h"

using namespace tessaline;

namespace {

// The value of `line` as written by the editor: the key, a space, a double-quoted text in which
// only \\ and \" are escapes, and nothing after the closing quote but `tail`. Nothing when the
// line is not of that form.
std::optional<std::string> quoted_value(std::string_view line, std::string_view key,
                                        std::string_view tail) {
  line = trim_start(line);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  if (!line.starts_with(" \"")) return std::nullopt;
  line.remove_prefix(2);
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 == line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) return std::nullopt;
      value += line[++i];
    } else if (c == '"') {
      if (line.substr(i + 1) != tail) return std::nullopt;
      return value;
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

std::string_view indentation(std::string_view line) {
  return line.substr(0, line.size() - trim_start(line).size());
}

struct KeyValue {
  std::string_view key;
  std::string value;
  std::string_view tail;  // what the editor writes after the closing quote
};

// Every changed line of `after` is `before`'s line with the same indentation and one of the
// keys, written with that key's value and tail.
void check_only_key_lines_changed(std::string_view before_text, std::string_view after_text,
                                  const std::vector<KeyValue>& values) {
  const std::vector<std::string> before = fuzz_lines(before_text);
  const std::vector<std::string> after = fuzz_lines(after_text);
  FUZZ_CHECK(before.size() == after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    FUZZ_CHECK(indentation(before[i]) == indentation(after[i]));
    FUZZ_CHECK(!indentation(before[i]).empty());
    bool matched = false;
    for (const auto& [key, value, tail] : values) {
      if (!trim_start(before[i]).starts_with(key)) continue;
      const std::optional<std::string> written = quoted_value(after[i], key, tail);
      FUZZ_CHECK(written && *written == value);
      matched = true;
      break;
    }
    FUZZ_CHECK(matched);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input = fuzz_text(data, size);
  std::array<std::string_view, 4> fields;
  for (std::string_view& field : fields) {
    const std::size_t end = input.find('\0');
    if (end == std::string_view::npos) return 0;
    field = input.substr(0, end);
    input.remove_prefix(end + 1);
  }
  const auto [name, business, email, code] = fields;
  const std::string_view text = input;

  if (const Result<std::string> edited = set_practitioner(text, name, business, email)) {
    check_only_key_lines_changed(
        text, *edited,
        {{"name:", std::string(name), ""},
         {"business_name:", std::string(business), ""},
         {"email:", std::string(email), ""}});
    const Result<std::string> again = set_practitioner(*edited, name, business, email);
    FUZZ_CHECK(again && fuzz_lines(*again) == fuzz_lines(*edited));
  } else {
    FUZZ_CHECK(has_control_character(name) || has_control_character(business) ||
               has_control_character(email));
  }

  const std::string provider_edit = set_ai_provider(text, code);
  if (provider_edit != text) {
    const bool openai =
        classify_access_code(clean_access_code(code)) == CredentialKey::kOpenAiApiKey;
    check_only_key_lines_changed(
        text, provider_edit,
        {{"provider:", openai ? "openai" : "anthropic", "          # anthropic | openai | ollama"},
         {"model:", openai ? "gpt-5.6" : "claude-sonnet-4-6", ""}});
  }
  FUZZ_CHECK(fuzz_lines(set_ai_provider(provider_edit, code)) == fuzz_lines(provider_edit));
  return 0;
}
