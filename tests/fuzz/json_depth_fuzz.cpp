// Deep documents at every kind of place the host parses JSON: a text nested hundreds of thousands
// of levels deep is refused before a document is built (building, copying or writing one out
// would end the process), nothing is written for it, and the depth scan that decides agrees with
// the parser on every valid text.
//
// Input: one byte choosing where the document goes, three bytes of depth (up to 16M, cut to
// 300,000), then the text placed in the middle; each depth level opens with "[" or {"k": chosen
// by the bits of the middle text, so arrays and objects mix.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "claude/claude_code.h"
#include "fuzz_check.h"
#include "platform/files.h"
#include "scratch_dir.h"
#include "shell/bridge.h"
#include "support/json_parse.h"
#include "windows/window_state.h"

using namespace tessaline;

namespace {

// The depth of a valid text as the parser's own event stream tells it (the parser does not recurse).
struct DepthCounter : nlohmann::json_sax<Json> {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

std::string build(std::size_t depth, std::string_view middle) {
  std::string opens;
  std::string closes;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool object = !middle.empty() && (static_cast<unsigned char>(middle[i % middle.size()]) >> (i % 8)) & 1;
    opens += object ? "{\"k\":" : "[";
    closes += object ? '}' : ']';
  }
  std::string text = opens;
  text += middle;
  text.append(closes.rbegin(), closes.rend());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", fuzz_scratch_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t depth = std::min<std::size_t>(
      (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3], 300000);
  const std::string text = build(depth, fuzz_text(data + 4, size - 4));

  // The scan and the parser agree on every valid text; the helper refuses exactly what is too deep.
  const JsonLimits limits{8u << 20, 64};
  DepthCounter counter;
  const bool valid = Json::sax_parse(text, &counter);
  const std::size_t scanned = json_nesting_depth(text, SIZE_MAX);
  if (valid) FUZZ_CHECK(scanned == counter.deepest);
  JsonParseError why;
  const Result<Json> parsed = parse_json(text, limits, &why);
  FUZZ_CHECK(parsed.ok() == (why.kind == JsonFailure::kNone));
  FUZZ_CHECK((why.kind == JsonFailure::kTooDeep) == (scanned > limits.max_depth));
  if (valid && scanned <= limits.max_depth) FUZZ_CHECK(parsed.ok());
  if (parsed) FUZZ_CHECK(valid);

  const std::filesystem::path dir = fuzz_scratch_dir();
  SystemEnv env;
  const ClaudeCode claude(env);
  switch (data[0] % 4) {
    case 0: {  // the page's wizard data
      const std::filesystem::path file = dir / "wizard_state.json";
      if (!write_file(file, "before")) std::abort();
      const Result<Json> saved = claude.wizard_save_state(DataDir(dir), "register", text);
      const std::string after = read_file_bytes(file).value();
      if (!saved) {
        FUZZ_CHECK(after == "before");
      } else {
        // Whatever is saved loads again.
        FUZZ_CHECK(after.size() <= (1u << 20));
        FUZZ_CHECK(claude.wizard_load_state(DataDir(dir)).is_array());
      }
      break;
    }
    case 1: {  // a wizard state file
      if (!write_file(dir / "wizard_state.json", R"({"current_step":"done","data":)" + text + "}")) {
        std::abort();
      }
      const Json loaded = claude.wizard_load_state(DataDir(dir));
      FUZZ_CHECK(loaded.is_null() || (loaded.is_array() && loaded.size() == 2));
      break;
    }
    case 2: {  // Claude Code's configuration
      const std::filesystem::path config = dir / ".claude.json";
      const std::string before = R"({"projects":)" + text + "}";
      if (!write_file(config, before)) std::abort();
      const Result<Json> merged = claude.register_practice_db_mcp("/srv/practice", "python3");
      if (!merged) FUZZ_CHECK(read_file_bytes(config).value() == before);
      break;
    }
    default: {  // a bridge message and the window-state file
      (void)parse_bridge_request(R"({"id":1,"cmd":"x","key":"k","args":)" + text + "}", "k");
      const SavedWindows restored = parse_window_state(R"({"focused":0,"routes":)" + text + "}");
      FUZZ_CHECK(!restored.routes.empty());
      break;
    }
  }
  return 0;
}
