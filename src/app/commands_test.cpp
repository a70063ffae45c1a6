#include "app/commands.h"

#include <string>

#include <gtest/gtest.h>

#include "app/testing/recorded_operations.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

using testing::FakeShell;
using testing::RecordedOperations;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.set_command_handler([this](const CommandCall& call, Responder responder) {
      dispatch_command(*app_, call, responder);
    });
  }

  void register_state() {
    app_->manage(AppState{dir_.path(), dir_.path(), std::make_shared<ServerSlot>()});
    auto [sender, receiver] = make_ui_ready_channel();
    app_->manage(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // The call's outcome; every command here answers before dispatch returns.
  Result<Json> invoke(const std::string& cmd, Json args = nullptr) {
    auto reply = shell_.invoke("setup", cmd, std::move(args));
    EXPECT_TRUE(reply->answered()) << cmd;
    return reply->outcome();
  }

  ScratchDir dir_;
  FakeShell shell_;
  RecordedOperations recorded_;
  AppHandle app_ = App::create(shell_, recorded_.operations());
  std::optional<UiReadyReceiver> receiver_;
};

bool is_argument_error(const Result<Json>& outcome) {
  return !outcome && outcome.error().starts_with("invalid argument ");
}

// Without managed state and without arguments every command is turned away before its body
// runs (except three that need neither), yet none is unknown.
TEST_F(CommandsTest, AllSixteenNamesAreRecognised) {
  for (std::string_view name : kCommandNames) {
    Result<Json> outcome = invoke(std::string(name), Json::object());
    if (name == "get_install_url" || name == "check_claude_installed" ||
        name == "check_claude_auth") {
      if (!outcome) {
        EXPECT_NE(outcome.error(), unknown_command_text(name));
      }
      continue;
    }
    ASSERT_FALSE(outcome) << name;
    const bool turned_away = is_argument_error(outcome) ||
                             outcome.error().find("needs the managed state") != std::string::npos;
    EXPECT_TRUE(turned_away) << name << ": " << outcome.error();
  }
}

TEST_F(CommandsTest, NamesOutsideTheTableAreUnknown) {
  register_state();
  for (const char* name : {"UI_READY", "ui-ready", "uiReady", "", " ui_ready", "save_config ",
                           "reveal_application", "stop_server", "plugin:opener|open_url"}) {
    Result<Json> outcome = invoke(name, Json{{"url", "https://example.com"}});
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error(), unknown_command_text(name));
  }
  EXPECT_TRUE(recorded_.calls().empty());
}

TEST_F(CommandsTest, UnreadableArgumentsRejectBeforeTheBody) {
  register_state();
  struct Case {
    const char* command;
    Json args;
    const char* key;
    const char* problem;
  };
  const Case cases[] = {
      {"open_url", nullptr, "url", "missing required key"},
      {"open_url", Json{{"url", nullptr}}, "url", "expected a string, got null"},
      {"open_url", Json{{"URL", "https://x"}}, "url", "missing required key"},
      {"open_url", Json::array({"https://x"}), "url", "missing required key"},
      {"save_api_key", Json{{"apiKey", 5}}, "apiKey", "expected a string, got a number"},
      {"save_api_key", Json{{"api_key", "k"}}, "apiKey", "missing required key"},
      // The page always sends apiKey; without it nothing is touched.
      {"save_config", Json{{"name", "A"}, {"business", "B"}, {"email", "e"}}, "apiKey",
       "missing required key"},
      // Keys are read in table order: the first bad one is reported.
      {"save_config", Json{{"business", 1}}, "name", "missing required key"},
      {"save_config",
       Json{{"name", "A"}, {"business", "B"}, {"email", "e"}, {"apiKey", ""},
            {"installTranscription", "yes"}},
       "installTranscription", "expected a boolean or null, got a string"},
      {"save_config",
       Json{{"name", "A"}, {"business", "B"}, {"email", "e"}, {"apiKey", ""},
            {"enableProfileLearning", 0}},
       "enableProfileLearning", "expected a boolean or null, got a number"},
      {"run_validation_query", Json{{"prompt", Json::object()}}, "prompt",
       "expected a string, got an object"},
      {"register_practice_db_mcp", Json{{"workingDir", "/w"}}, "pythonPath",
       "missing required key"},
      {"install_bundled_skills", Json{{"resourcesDir", true}}, "resourcesDir",
       "expected a string, got a boolean"},
      {"wizard_save_state", Json{{"dataDir", "/d"}, {"currentStep", "s"}}, "dataJson",
       "missing required key"},
      {"wizard_load_state", Json::object(), "dataDir", "missing required key"},
  };
  for (const Case& c : cases) {
    Result<Json> outcome = invoke(c.command, c.args);
    ASSERT_FALSE(outcome) << c.command << " " << c.args.dump();
    EXPECT_EQ(outcome.error(), invalid_argument_text(c.command, c.key, c.problem))
        << c.args.dump();
  }
  EXPECT_TRUE(recorded_.calls().empty());
}

TEST(PracticeFormArgs, OptionalFlagsTakeTrueFalseNullOrAbsence) {
  const Json base{{"name", "Ada"}, {"business", "Practice"}, {"email", "a@example.com"},
                  {"apiKey", "sk-ant-x"}};
  struct Case {
    Json value;  // discarded: the key is left out
    std::optional<bool> expected;
  };
  const Case cases[] = {{Json::value_t::discarded, std::nullopt},
                        {nullptr, std::nullopt},
                        {true, true},
                        {false, false}};
  for (const Case& c : cases) {
    Json args = base;
    if (!c.value.is_discarded()) {
      args["installTranscription"] = c.value;
      args["enableProfileLearning"] = c.value;
    }
    Result<PracticeForm> form = practice_form_from_args(args);
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(form->name, "Ada");
    EXPECT_EQ(form->business, "Practice");
    EXPECT_EQ(form->email, "a@example.com");
    EXPECT_EQ(form->api_key, "sk-ant-x");
    EXPECT_EQ(form->install_transcription, c.expected) << args.dump();
    EXPECT_EQ(form->enable_profile_learning, c.expected) << args.dump();
  }
}

TEST_F(CommandsTest, MissingStateRejectsNamingStateAndCommand) {
  // Nothing registered yet: the host-side state is collected before the page's arguments.
  for (const char* command : {"save_config", "save_api_key", "ai_already_configured",
                              "transcription_available", "launch_dashboards",
                              "retry_server_launch"}) {
    Result<Json> outcome = invoke(command, nullptr);
    ASSERT_FALSE(outcome) << command;
    EXPECT_EQ(outcome.error(), missing_state_text(command, "AppState"));
  }
  Result<Json> outcome = invoke("ui_ready");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), missing_state_text("ui_ready", "UiReadySignal"));
  // Commands without host-side state do not need it.
  EXPECT_TRUE(invoke("open_url", Json{{"url", "notascheme:x"}}));
}

TEST_F(CommandsTest, UiReadyFiresTheSignalAndMayBeCalledAgain) {
  register_state();
  Result<Json> first = invoke("ui_ready");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(receiver_->wait_for(std::chrono::milliseconds(0)), UiReadyOutcome::kSignalled);
  Result<Json> second = invoke("ui_ready");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
}

TEST_F(CommandsTest, OpenUrlResolvesNullWhateverTheUrl) {
  // Neither URL can be opened by any program; the call resolves all the same.
  for (const char* url : {"notascheme:x", "", "file:///etc/passwd"}) {
    Result<Json> outcome = invoke("open_url", Json{{"url", url}});
    ASSERT_TRUE(outcome) << url << ": " << outcome.error();
    EXPECT_TRUE(outcome->is_null());
  }
}

}  // namespace
}  // namespace tessaline
