// The wizard's saved state: the step on display and the data it collected.

#include <chrono>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "platform/json_file.h"
#include "platform/paths.h"
#include "support/json.h"
#include "support/json_form.h"
#include "support/json_parse.h"

namespace tessaline {
namespace {


// The wizard keeps four short members. A saved file stays within these limits, so that whatever
// is saved can be loaded again; the data nests one level below the file's root.
constexpr JsonLimits kStateLimits{1u << 20, 64};
constexpr JsonLimits kDataLimits{kStateLimits.max_bytes, kStateLimits.max_depth - 1};
constexpr std::string_view kNotSaved = "wizard state not saved: ";

// Whole seconds since 1970-01-01 UTC as decimal text; empty when the clock reads earlier.
std::string seconds_since_epoch_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? std::string() : std::to_string(seconds);
}

}  // namespace

Result<Json> ClaudeCode::wizard_save_state(const DataDir& data_dir,
                                           const std::string& current_step,
                                           const std::string& data_json) const {
  JsonParseError why;
  Result<Json> parsed = parse_json(data_json, kDataLimits, &why);
  // Text that is not JSON is stored as no data; text beyond the limits is refused, and the state
  // saved before stays.
  if (why.kind == JsonFailure::kTooLarge || why.kind == JsonFailure::kTooDeep) {
    return make_error(std::string(kNotSaved) + parsed.error());
  }
  Json data = parsed ? std::move(*parsed) : Json::object();
  const Json state{{"current_step", current_step}, {"data", std::move(data)}, {"saved_at", seconds_since_epoch_text()}};
  // Indentation makes the saved form larger than the page's text.
  const std::string text = to_output_form(state);
  if (text.size() > kStateLimits.max_bytes) {
    return make_error(std::string(kNotSaved) + "its saved form is larger than " +
                      std::to_string(kStateLimits.max_bytes) + " bytes");
  }
  // Private like every other file the host keeps in the data folder.
  if (Status written = replace_json_file(data_dir.wizard_state(), text, FileMode::kOwnerOnly);
      !written) {
    return written.take_error();
  }
  return Json(nullptr);
}

Json ClaudeCode::wizard_load_state(const DataDir& data_dir) const {
  Result<std::string> text = read_file(data_dir.wizard_state());
  if (!text) return nullptr;
  const Result<Json> parsed = parse_json(*text, kStateLimits);
  if (!parsed || !parsed->is_object()) return nullptr;
  const Json& state = *parsed;
  const auto step = state.find("current_step");
  const auto data = state.find("data");
  if (step == state.end() || !step->is_string() || data == state.end()) return nullptr;
  return Json::array({*step, to_compact_form(*data)});
}

}  // namespace tessaline
