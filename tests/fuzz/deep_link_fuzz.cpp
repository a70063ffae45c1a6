// Deep links and code cleaning: a code taken from a link, once cleaned, is one line of .env
// under the key its kind names, and cleaning never lets a line break, a line separator or other
// control character into the credentials file.

#include <optional>
#include <string>

#include "fuzz_check.h"
#include "settings/credentials.h"
#include "deep_links/deep_link.h"
#include "settings/text.h"

using namespace tessaline;

namespace {

void check_code(std::string_view code) {
  const std::string cleaned = clean_access_code(code);
  // Cleaning only takes away: what is left is part of the input.
  FUZZ_CHECK(code.find(cleaned) != std::string_view::npos);
  FUZZ_CHECK(trim(cleaned) == cleaned);
  FUZZ_CHECK(is_empty_access_code(code) == cleaned.empty());

  const Result<std::string> env = upsert_access_code("", code);
  if (cleaned.empty()) {
    FUZZ_CHECK(!env);
    return;
  }
  if (has_control_character_or_line_separator(cleaned)) {
    FUZZ_CHECK(!env);
    return;
  }
  FUZZ_CHECK(env);
  const std::string expected =
      std::string(credential_key_name(classify_access_code(cleaned))) + "=" + cleaned;
  FUZZ_CHECK(*env == expected);
  FUZZ_CHECK(has_stored_credential(*env));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz_text(data, size);
  check_code(input);

  if (const std::optional<std::string> code = token_from_deep_link(input)) {
    FUZZ_CHECK(!code->empty());
    // A code never holds a tab or line break: a link with one inside its code has none.
    FUZZ_CHECK(code->find_first_of("\t\r\n") == std::string::npos);
    check_code(*code);
  }
  return 0;
}
