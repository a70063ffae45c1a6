#include "app/commands.h"

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

using testing::FakeShell;

// The dispatcher with its context: the ui-ready channel, a scratch data folder and a dashboard
// server. No test here starts a launch (commands_posix_test.cpp has the ones that do).
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(shell_, DataDir(dir_.path()), dir_.path(), std::make_shared<ServerSlot>(),
                    event_loop_ready_, env_, [this] { ++restores_; });
    // No uv where it is looked for: a provisioning run fails at its first step.
    provisioning_.emplace(shell_, dir_ / "no-uv", DataDir(dir_.path()), dir_.path(), env_, "");
    context_.emplace(CommandContext{*sender_, DataDir(dir_.path()), *server_, ClaudeCode(claude_env_),
                                    WizardEnv{dir_.path(), dir_ / "resources",
                                              DataDir(dir_.path()).venv_interpreter()},
                                    shell_, codes_, *provisioning_, nullptr, slow_commands_});
    shell_.set_command_handler([this](const CommandCall& call, Responder responder) {
      dispatch_command(*context_, call, responder);
    });
  }
  // The call's outcome; the Claude Code commands answer from a worker, the others at once.
  Result<Json> invoke(const std::string& cmd, Json args = nullptr) {
    auto reply = shell_.invoke("setup", cmd, std::move(args));
    if (!reply->wait_for(std::chrono::seconds(30))) return make_error("no answer to " + cmd);
    return reply->outcome();
  }

  ScratchDir dir_;
  FakeShell shell_;
  testing::FakeEnv env_;
  // Claude Code runs real children on the real clock.
  SystemEnv claude_env_;
  std::atomic<bool> event_loop_ready_{true};
  int restores_ = 0;
  std::unique_ptr<UiReadySignal> sender_;
  std::optional<UiReadyReceiver> receiver_ = [this] {
    auto [sender, receiver] = make_ui_ready_channel();
    sender_ = std::move(sender);
    return std::optional<UiReadyReceiver>(std::move(receiver));
  }();
  std::optional<DashboardServer> server_;
  SetupFormCodes codes_;
  std::optional<Provisioning> provisioning_;
  std::optional<CommandContext> context_;
  // Last: it goes first, and waits for the commands still running.
  WorkerPool slow_commands_{env_, "slow commands", kSlowCommandThreads, kSlowCommandQueue};
};

bool is_argument_error(const Result<Json>& outcome) {
  return !outcome && outcome.error().starts_with("invalid argument ");
}

// The names the pages call, written out here so that a renamed command shows: the sixteen of the
// command surface, then the four only the setup page may call.
constexpr std::string_view kPageCommandNames[] = {
    "ui_ready", "save_config", "save_api_key", "ai_already_configured",
    "transcription_available", "launch_dashboards", "retry_server_launch", "open_url",
    "get_install_url", "check_claude_installed", "check_claude_auth", "run_validation_query",
    "register_practice_db_mcp", "install_bundled_skills", "wizard_save_state",
    "wizard_load_state",
    "retry_provisioning", "hide_setup_window", "open_logs_folder", "read_log_tail",
};

// Every name reaches its command: those with page arguments are turned away by the argument
// check, the others run; none is unknown, and the dispatcher knows no other.
TEST_F(CommandsTest, AllNamesAreRecognised) {
  EXPECT_EQ(std::set<std::string_view>(kCommandNames.begin(), kCommandNames.end()),
            std::set<std::string_view>(std::begin(kPageCommandNames), std::end(kPageCommandNames)));
  for (std::string_view name : kPageCommandNames) {
    // These two would start a launch of the server, the last one the desktop's file manager.
    if (name == "launch_dashboards" || name == "retry_server_launch" ||
        name == "open_logs_folder") {
      continue;
    }
    Result<Json> outcome = invoke(std::string(name), Json::object());
    if (!outcome) {
      EXPECT_NE(outcome.error(), unknown_command_text(name)) << name;
    }
  }
  for (std::string_view name : {"save_config", "save_api_key", "open_url", "run_validation_query",
                                "register_practice_db_mcp", "install_bundled_skills",
                                "wizard_save_state", "wizard_load_state", "read_log_tail"}) {
    EXPECT_TRUE(is_argument_error(invoke(std::string(name), Json::object()))) << name;
  }
}

TEST_F(CommandsTest, NamesOutsideTheTableAreUnknown) {
  for (const char* name : {"UI_READY", "ui-ready", "uiReady", "", " ui_ready", "save_config ",
                           "reveal_application", "stop_server", "plugin:opener|open_url"}) {
    Result<Json> outcome = invoke(name, Json{{"url", "https://example.com"}});
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error(), unknown_command_text(name));
  }
  EXPECT_EQ(restores_, 0);
}

TEST_F(CommandsTest, UnreadableArgumentsRejectBeforeTheBody) {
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
  EXPECT_EQ(restores_, 0);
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

TEST_F(CommandsTest, DataFolderCommandsReadTheContextsFolder) {
  EXPECT_EQ(*invoke("ai_already_configured"), Json(false));
  EXPECT_EQ(*invoke("transcription_available"), (Json{{"supported", false}, {"ready", false}}));
  ASSERT_TRUE(write_file(dir_ / ".env", "ANTHROPIC_API_KEY=sk-ant-x\n").ok());
  ASSERT_TRUE(write_file(dir_ / "transcription_ready", "").ok());
  EXPECT_EQ(*invoke("ai_already_configured"), Json(true));
  EXPECT_EQ(*invoke("transcription_available"), (Json{{"supported", false}, {"ready", true}}));
}

TEST_F(CommandsTest, UiReadyFiresTheSignalAndMayBeCalledAgain) {
  Result<Json> first = invoke("ui_ready");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(receiver_->wait_for(std::chrono::milliseconds(0)), UiReadyOutcome::kSignalled);
  Result<Json> second = invoke("ui_ready");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
}

// A code from the link that started a first run reaches the form once the page listens.
TEST_F(CommandsTest, UiReadyDeliversTheCodeThatCameBeforeIt) {
  codes_.offer(shell_, "tok-early");
  codes_.offer(shell_, "tok-later");
  EXPECT_TRUE(shell_.events().empty());
  ASSERT_TRUE(invoke("ui_ready"));
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].event, "deep-link-token");
  EXPECT_EQ(shell_.events()[0].payload, Json("tok-later"));
  EXPECT_TRUE(shell_.window("setup")->visible);
  ASSERT_TRUE(invoke("ui_ready"));
  EXPECT_EQ(shell_.events().size(), 1u) << "the code is delivered once";
}

// The commands of the setup page's own screens: from a dashboard window they do nothing.
TEST_F(CommandsTest, SetupPageCommandsAreTheSetupWindowsOnly) {
  ASSERT_TRUE(shell_.show_window("setup").ok());
  for (const char* command : {"retry_provisioning", "hide_setup_window"}) {
    auto reply = shell_.invoke("main", command, Json::object());
    ASSERT_TRUE(reply->answered());
    ASSERT_FALSE(reply->outcome()) << command;
    EXPECT_EQ(reply->outcome().error(), "not allowed");
  }
  EXPECT_TRUE(shell_.window("setup")->visible);
  EXPECT_TRUE(shell_.events().empty());

  Result<Json> hidden = invoke("hide_setup_window");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_FALSE(shell_.window("setup")->visible);
}

const Json kPracticeForm{{"name", "Ann"},    {"business", "Calm Rooms"},
                         {"email", "a@example.org"}, {"apiKey", "sk-ant-x"}};

// The practice form marks setup complete, so it waits for provisioning to succeed; "Try again"
// runs provisioning from its first step after a failure, and only then.
TEST_F(CommandsTest, SaveConfigAndTryAgainFollowProvisioning) {
  ASSERT_TRUE(write_file(dir_ / "config.yaml", "practitioner:\n  name: \"\"\n").ok());
  const auto refused_with = [&](const std::string& text) {
    Result<Json> saved = invoke("save_config", kPracticeForm);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), text);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "setup_complete"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".env"));
    EXPECT_EQ(restores_, 0);
  };
  // Before the launch worker has run provisioning at all.
  refused_with("Setup is still installing…");
  Result<Json> early = invoke("retry_provisioning");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "Setup is still installing…");

  provisioning_->run();  // fails: there is no uv
  ASSERT_FALSE(shell_.events().empty());
  EXPECT_EQ(shell_.events().back().event, "setup-error");
  refused_with("Setup did not finish. Choose “Try again” on the setup screen first.");

  // "Try again" starts over from the first step, on a thread of its own.
  shell_.clear_events();
  Result<Json> retried = invoke("retry_provisioning");
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(retried->is_null());
  ASSERT_TRUE(env_.drain(std::chrono::seconds(20)));
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "setup-progress");
  EXPECT_EQ(events[0].payload.at("percent"), 10);
  EXPECT_EQ(events[1].event, "setup-error");
  refused_with("Setup did not finish. Choose “Try again” on the setup screen first.");
}

// An install whose form was saved in an earlier run: nothing to provision, nothing to retry.
TEST_F(CommandsTest, ACompletedInstallSavesTheFormAndHasNothingToRetry) {
  ASSERT_TRUE(write_file(dir_ / "config.yaml", "practitioner:\n  name: \"\"\n").ok());
  ASSERT_TRUE(write_file(dir_ / "setup_complete", "1").ok());
  Result<Json> retried = invoke("retry_provisioning");
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "Setup has already finished.");
  // (Saving would start a launch of the server; the check before it lets the form through.)
  EXPECT_TRUE(provisioning_->practice_form_allowed());
}

TEST_F(CommandsTest, OpenUrlResolvesNullWhateverTheUrl) {
  // Neither URL can be opened by any program; the call resolves all the same.
  for (const char* url : {"notascheme:x", "", "file:///etc/passwd"}) {
    Result<Json> outcome = invoke("open_url", Json{{"url", url}});
    ASSERT_TRUE(outcome) << url << ": " << outcome.error();
    EXPECT_TRUE(outcome->is_null());
  }
}

// The wizard's page names the host's folders and interpreter again in its arguments: any other
// path is refused before anything is read, written or copied.
TEST_F(CommandsTest, WizardCommandsTakeOnlyThePathsTheHostGaveThePage) {
  const std::string own_dir = path_text(dir_.path());
  const std::string other_dir = path_text(dir_ / "elsewhere");
  struct Case {
    const char* command;
    Json args;
    const char* rejection;
  };
  const Case cases[] = {
      {"wizard_save_state", Json{{"dataDir", other_dir}, {"currentStep", "done"}, {"dataJson", "{}"}},
       "dataDir is not the host's data folder"},
      {"wizard_save_state", Json{{"dataDir", own_dir + "/."}, {"currentStep", "done"}, {"dataJson", "{}"}},
       "dataDir is not the host's data folder"},
      {"wizard_load_state", Json{{"dataDir", other_dir}}, "dataDir is not the host's data folder"},
      {"install_bundled_skills", Json{{"resourcesDir", "."}},
       "resourcesDir is not the host's resource folder"},
      {"register_practice_db_mcp", Json{{"workingDir", own_dir}, {"pythonPath", "/bin/sh"}},
       "pythonPath is not the host's Python interpreter"},
  };
  std::filesystem::create_directories(dir_ / "elsewhere");
  ASSERT_TRUE(write_file(dir_ / "elsewhere" / "wizard_state.json",
                         R"({"current_step":"done","data":{}})").ok());
  for (const Case& c : cases) {
    Result<Json> outcome = invoke(c.command, c.args);
    ASSERT_FALSE(outcome) << c.command << " " << c.args.dump();
    EXPECT_EQ(outcome.error(), c.rejection) << c.args.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wizard_state.json"));

  // The data folder the page was given: saved, then loaded.
  ASSERT_TRUE(invoke("wizard_save_state", Json{{"dataDir", own_dir},
                                               {"currentStep", "register"},
                                               {"dataJson", R"({"workingDir":"/w"})"}}));
  Result<Json> loaded = invoke("wizard_load_state", Json{{"dataDir", own_dir}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, Json::array({"register", R"({"workingDir":"/w"})"}));
}

}  // namespace
}  // namespace tessaline
