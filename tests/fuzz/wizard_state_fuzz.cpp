// The wizard's saved state: saving any step and data and loading it again gives the step and the
// data (an object when the data was no JSON), unless the data nests too deeply, which is refused;
// loading whatever the file holds gives either nothing or a step and data that is JSON text. No
// temporary file stays behind.
//
// Input: a first byte choosing save-and-load (even) or load of a file (odd); for a save the step
// ended by a NUL byte, then the data; for a load the file.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "claude/claude_code.h"
#include "fuzz_check.h"
#include "platform/files.h"
#include "scratch_dir.h"
#include "support/json_form.h"
#include "support/json_parse.h"
#include "support/utf8.h"

using namespace tessaline;
using Json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz_text(data + 1, size - 1);
  const DataDir dir(fuzz_scratch_dir());
  const std::filesystem::path file = fuzz_scratch_dir() / "wizard_state.json";
  SystemEnv env;
  const ClaudeCode claude(env);

  if (data[0] & 1) {
    if (!write_file(file, input)) std::abort();
    const Json loaded = claude.wizard_load_state(dir);
    if (loaded.is_null()) return 0;
    FUZZ_CHECK(loaded.is_array() && loaded.size() == 2);
    FUZZ_CHECK(loaded[0].is_string() && loaded[1].is_string());
    FUZZ_CHECK(!Json::parse(loaded[1].get<std::string>(), nullptr, false).is_discarded());
    return 0;
  }

  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string step(input.substr(0, split));
  const std::string saved_data(input.substr(split + 1));
  // Page script hands over JavaScript strings, which are always text.
  if (!is_valid_utf8(step)) return 0;

  const Result<Json> saved = claude.wizard_save_state(dir, step, saved_data);
  // Only data nested beyond the limit is refused here (the inputs are far below the size limit).
  FUZZ_CHECK(saved.ok() == (json_nesting_depth(saved_data, 63) <= 63));
  if (!saved) {
    FUZZ_CHECK(saved.error().starts_with("wizard state not saved: "));
    return 0;
  }
  FUZZ_CHECK(list_directory(fuzz_scratch_dir()).value().size() == 1);
  Json expected = Json::parse(saved_data, nullptr, false);
  if (expected.is_discarded()) expected = Json::object();

  const Json loaded = claude.wizard_load_state(dir);
  FUZZ_CHECK(loaded.is_array() && loaded.size() == 2);
  FUZZ_CHECK(loaded[0] == step);
  FUZZ_CHECK(Json::parse(loaded[1].get<std::string>()) == expected);
  return 0;
}
