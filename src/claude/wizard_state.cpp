// The wizard's saved state: the step on display and the data it collected.

#include <chrono>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "platform/json_file.h"
#include "platform/paths.h"
#include "support/json_form.h"

namespace tessaline {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStateFile = "wizard_state.json";

// Whole seconds since 1970-01-01 UTC as decimal text; empty when the clock reads earlier.
std::string seconds_since_epoch_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? std::string() : std::to_string(seconds);
}

}  // namespace

Result<Json> ClaudeCode::wizard_save_state(const std::string& data_dir,
                                           const std::string& current_step,
                                           const std::string& data_json) const {
  Json data = Json::parse(data_json, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) data = Json::object();
  const Json state{{"current_step", current_step}, {"data", data}, {"saved_at", seconds_since_epoch_text()}};
  if (Status written = replace_json_file(path_from_text(data_dir) / kStateFile, to_output_form(state));
      !written) {
    return written.take_error();
  }
  return Json(nullptr);
}

Json ClaudeCode::wizard_load_state(const std::string& data_dir) const {
  Result<std::string> text = read_file(path_from_text(data_dir) / kStateFile);
  if (!text) return nullptr;
  const Json state = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) return nullptr;
  const auto step = state.find("current_step");
  const auto data = state.find("data");
  if (step == state.end() || !step->is_string() || data == state.end()) return nullptr;
  return Json::array({*step, to_compact_form(*data)});
}

}  // namespace tessaline
