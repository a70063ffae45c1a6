// The .env editor: storing a code changes only credential lines. Every other line stays as it
// was, in its place; the key the code's kind names ends up on exactly as many lines as before
// (one when there was none), holding the code, and the other credential keys are emptied. No
// line is added but that one.
//
// Input: the code up to the first NUL byte, the file's text after it.

#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "line_compare.h"
#include "settings/credentials.h"
#include "settings/text.h"

using namespace tessaline;

namespace {

std::optional<std::size_t> key_of(std::string_view line) {
  for (std::size_t i = 0; i < kCredentialKeyNames.size(); ++i) {
    const std::string_view key = kCredentialKeyNames[i];
    if (line.starts_with(key) && line.substr(key.size()).starts_with('=')) return i;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = fuzz_text(data, size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view code = input.substr(0, split);
  const std::string_view text = input.substr(split + 1);

  const Result<std::string> edited = upsert_access_code(text, code);
  if (!edited) return 0;
  const std::string cleaned = clean_access_code(code);
  const std::size_t target = static_cast<std::size_t>(classify_access_code(cleaned));

  const std::vector<std::string> before = fuzz_lines(text);
  std::vector<std::string> after = fuzz_lines(*edited);
  const std::string new_line = std::string(kCredentialKeyNames[target]) + "=" + cleaned;
  std::size_t target_lines_before = 0;
  for (const std::string& line : before) {
    if (key_of(line) == target) ++target_lines_before;
  }
  if (target_lines_before == 0) {
    // The one line added: the code under its key, after every line that was there.
    std::size_t added = after.size();
    for (std::size_t i = after.size(); i-- > 0;) {
      if (after[i] == new_line) {
        added = i;
        break;
      }
    }
    FUZZ_CHECK(added < after.size());
    for (std::size_t i = added + 1; i < after.size(); ++i) FUZZ_CHECK(after[i].empty());
    after.erase(after.begin() + static_cast<std::ptrdiff_t>(added));
    drop_trailing_blank_lines(after);
  }
  FUZZ_CHECK(after.size() == before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::optional<std::size_t> key = key_of(before[i]);
    if (!key) {
      FUZZ_CHECK(after[i] == before[i]);
    } else if (*key == target) {
      FUZZ_CHECK(after[i] == new_line);
    } else {
      FUZZ_CHECK(after[i] == std::string(kCredentialKeyNames[*key]) + "=");
    }
  }
  return 0;
}
