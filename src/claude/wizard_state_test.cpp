// The wizard's saved state. Portable: runs under Wine as well.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string repeated(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

class WizardStateTest : public ::testing::Test {
 protected:
  DataDir data_dir() const { return DataDir(dir_.path()); }
  fs::path state_file() const { return dir_ / "wizard_state.json"; }

  ScratchDir dir_;
  SystemEnv env_;
  ClaudeCode claude_{env_};
};

TEST_F(WizardStateTest, SavedInOutputFormWithSortedDataAndATimeStamp) {
  Result<Json> saved = claude_.wizard_save_state(
      data_dir(), "register",
      R"({"workingDir":"C:\\Users\\ada\\Practice","loggedIn":true,"claudePath":"/usr/bin/claude","claudeVersion":null})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  const std::string text = file_text(state_file());
  // The time stamp: ten digits of seconds since 1970, within a minute of now.
  const std::size_t at = text.find("\"saved_at\": \"");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string stamp = text.substr(at + 13, 10);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(std::stoll(stamp) - now), 60) << stamp;
  EXPECT_EQ(text, R"({
  "current_step": "register",
  "data": {
    "claudePath": "/usr/bin/claude",
    "claudeVersion": null,
    "loggedIn": true,
    "workingDir": "C:\\Users\\ada\\Practice"
  },
  "saved_at": ")" + stamp + R"("
})");
  EXPECT_EQ(claude_.wizard_load_state(data_dir()),
            Json::array({"register",
                         R"({"claudePath":"/usr/bin/claude","claudeVersion":null,"loggedIn":true,"workingDir":"C:\\Users\\ada\\Practice"})"}));
}

TEST_F(WizardStateTest, DataThatIsNotJsonIsSavedAsAnEmptyObject) {
  for (const char* data : {"", "{not json", "{\"a\":1} trailing"}) {
    ASSERT_TRUE(claude_.wizard_save_state(data_dir(), "welcome", data)) << data;
    EXPECT_EQ(claude_.wizard_load_state(data_dir()), Json::array({"welcome", "{}"})) << data;
  }
}

TEST_F(WizardStateTest, AnyStepNameRoundTripsAndALeftoverTemporaryFileIsNoObstacle) {
  // The leftover is another write's temporary: it is not reused, and the start-up cleanup takes it.
  ASSERT_TRUE(write_file(dir_ / "wizard_state.json.tmp", "half a fi"));
  ASSERT_TRUE(claude_.wizard_save_state(data_dir(), "not-a-step <b>", "[1,2]"));
  EXPECT_EQ(claude_.wizard_load_state(data_dir()), Json::array({"not-a-step <b>", "[1,2]"}));
  EXPECT_EQ(file_text(dir_ / "wizard_state.json.tmp"), "half a fi");
}

TEST_F(WizardStateTest, DataBeyondTheLimitsIsRefusedAndTheSavedStateStays) {
  ASSERT_TRUE(claude_.wizard_save_state(data_dir(), "register", R"({"workingDir":"/w"})"));
  const std::string before = file_text(state_file());
  struct Case {
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      // 30,000 levels: its pretty form would have taken gigabytes.
      {std::string(30000, '[') + std::string(30000, ']'),
       "wizard state not saved: the JSON text nests deeper than 63 levels"},
      {std::string(64, '[') + std::string(64, ']'),
       "wizard state not saved: the JSON text nests deeper than 63 levels"},
      {"\"" + std::string(1u << 20, 'x') + "\"", "wizard state not saved: the JSON text is larger than 1048576 bytes"},
      // Within both limits, but its indentation would make the file too large to load again.
      {std::string(60, '[') + "0" + repeated(",0", 9999) + std::string(60, ']'),
       "wizard state not saved: its saved form is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    Result<Json> saved = claude_.wizard_save_state(data_dir(), "done", c.data);
    ASSERT_FALSE(saved) << c.data.size();
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(file_text(state_file()), before);
  }
  // The deepest data allowed is saved and loads again.
  const std::string deepest = std::string(63, '[') + std::string(63, ']');
  ASSERT_TRUE(claude_.wizard_save_state(data_dir(), "done", deepest));
  EXPECT_EQ(claude_.wizard_load_state(data_dir()), Json::array({"done", deepest}));
}

TEST_F(WizardStateTest, LoadingAnswersNullForEveryUnusableFile) {
  EXPECT_TRUE(claude_.wizard_load_state(data_dir()).is_null());  // no file
  struct Case {
    std::string file;
    Json expected;
  };
  const Case cases[] = {
      {R"({"current_step": "done", "data": null})", Json::array({"done", "null"})},
      {R"({"current_step": "done", "data": {"b": 1, "a": [true]}, "saved_at": ""})",
       Json::array({"done", R"({"a":[true],"b":1})"})},
      {R"({"current_step": "done"})", nullptr},
      {R"({"current_step": 3, "data": {}})", nullptr},
      {R"({"data": {}})", nullptr},
      {R"(["done", "{}"])", nullptr},
      {R"({"current_step": "done", "data": )", nullptr},
      {"{\"current_step\": \"d\xFF\", \"data\": {}}", nullptr},
      // 150,000 levels in a 300 KB file: refused before anything is built from it.
      {R"({"current_step": "done", "data": )" + std::string(150000, '[') + std::string(150000, ']') + "}",
       nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(state_file(), c.file));
    EXPECT_EQ(claude_.wizard_load_state(data_dir()), c.expected) << c.file;
  }
  // A leftover temporary file is not looked at.
  ASSERT_TRUE(write_file(state_file(), R"({"current_step": "validate", "data": {}})"));
  ASSERT_TRUE(write_file(dir_ / "wizard_state.json.tmp", "{"));
  EXPECT_EQ(claude_.wizard_load_state(data_dir()), Json::array({"validate", "{}"}));
}

TEST_F(WizardStateTest, SavingIntoAFolderThatIsNotThereFailsWithTheSystemsText) {
  Result<Json> saved = claude_.wizard_save_state(DataDir(dir_ / "missing"), "welcome", "{}");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(saved.error().find("wizard"), std::string::npos) << saved.error();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace tessaline
