/*
 * Drives BridgeRouter against a fake host that queues posted tasks until run_tasks is called, so a
 * reply can be followed from on_message through the handler or service to the script recorded in
 * host_.scripts. The fixture's command handler records the call and echoes its arguments at once.
 * The permission set is read from config/permissions.json, so editing that file can change the
 * results here. The last test needs no router: it looks at the injected script's text for two
 * transports.
 */
#include "shell/bridge_router.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "shell/testing/fake_bridge_host.h"

namespace tessaline {
namespace {

// Parsing compares the key for equality with the one it is given, so a short key serves as well as
// a generated one.
constexpr std::string_view kKey = "k3y";

using testing::FakeBridgeHost;

// Runs while the fixture's members are being built and returns a value, so it can't use ASSERT.
// Instead it records the failure and falls back to an empty text or set. The error() calls are
// evaluated only when the expectation fails.
PermissionSet shipped_permissions() {
  Result<std::string> text =
      read_file(std::filesystem::path(TESSALINE_SOURCE_DIR) / "config" / "permissions.json");
  EXPECT_TRUE(text) << text.error();
  Result<PermissionSet> set = PermissionSet::parse(text ? *text : "");
  EXPECT_TRUE(set) << set.error();
  return set ? *set : PermissionSet();
}

// Passing nullptr as args writes "args":null, which the router treats like absent arguments. The
// key parameter is there for the wrong-key case.
std::string request(std::int64_t id, std::string_view cmd, const Json& args,
                    std::string_view key = kKey) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}, {"key", key}}.dump();
}

class BridgeRouterTest : public ::testing::Test {
 protected:
  BridgeRouterTest() {
    // Answering inside the handler means the reply is already queued when on_message returns,
    // which is what send relies on.
    router_.set_command_handler([this](const CommandCall& call, Responder responder) {
      calls_.push_back(call);
      responder.resolve(Json{{"echo", call.args}});
    });
  }

  // Sends one request from `label` and returns the scripts the page got for it.
  std::vector<std::pair<std::string, std::string>> send(const std::string& label,
                                                        const std::string& text) {
    // Cleared first, so the returned list holds this request's replies and none from an earlier
    // call.
    host_.scripts.clear();
    router_.on_message(label, text);
    host_.run_tasks();
    return host_.scripts;
  }

  // Must stay above router_: members are built in order of declaration, and router_ takes a
  // reference to host_ and its poster.
  FakeBridgeHost host_;
  BridgeRouter router_{host_, shipped_permissions(), webkit_transport(), host_.poster(),
                       std::string(kKey)};
  std::vector<CommandCall> calls_;
};

TEST_F(BridgeRouterTest, DropsMessagesItCannotTrustWithoutAnswering) {
  host_.pages["main"] = "http://127.0.0.1:9222/workshop";  // no bridge there, but posts anyway
  host_.pages["setup-gone-astray"] = "https://example.com/";
  struct Case {
    const char* what;
    std::string label;
    std::string text;
  };
  // The first five rows fail in parsing or on the key. The last three carry the right key and a
  // well-formed request, so what stops them is the window: none is known, or its page lies outside
  // the host's origin.
  const Case cases[] = {
      {"not JSON", "setup", "{"},
      {"no key", "setup", R"({"id":1,"cmd":"ui_ready"})"},
      {"wrong key", "setup", request(1, "ui_ready", nullptr, "guess")},
      {"id zero", "setup", request(0, "ui_ready", nullptr)},
      {"empty command", "setup", request(1, "", nullptr)},
      {"unknown window", "nowhere", request(1, "ui_ready", nullptr)},
      {"window of another origin", "setup-gone-astray", request(1, "ui_ready", nullptr)},
      {"dashboard page", "main", request(1, "shell:opener.open_url", Json{{"url", "https://x"}})},
  };
  for (const Case& c : cases) {
    // No script at all is expected, not even a rejection, so the sender learns nothing.
    EXPECT_TRUE(send(c.label, c.text).empty()) << c.what;
  }
  // Together with the check on opened URLs, this shows that neither the command route nor the
  // service route ran.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(BridgeRouterTest, HostCommandsGoToTheHandlerAndTheReplyBackToTheirWindow) {
  const auto scripts = send("setup", request(7, "save_config", Json{{"name", "</script>"}}));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].window_label, "setup");
  EXPECT_EQ(calls_[0].command, "save_config");
  EXPECT_EQ(calls_[0].args, (Json{{"name", "</script>"}}));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, "setup");
  // The expected script comes from reply_script itself, so this checks the id, value and window;
  // the escaping has its own tests in bridge_test.cpp.
  EXPECT_EQ(scripts[0].second, reply_script(7, Json{{"echo", {{"name", "</script>"}}}}));

  // Without a handler every command is unknown.
  BridgeRouter bare(host_, shipped_permissions(), webkit_transport(), host_.poster(),
                    std::string(kKey));
  // The second router shares the fake host, so the first reply has to be removed before counting.
  host_.scripts.clear();
  bare.on_message("setup", request(8, "ui_ready", nullptr));
  host_.run_tasks();
  ASSERT_EQ(host_.scripts.size(), 1u);
  EXPECT_EQ(host_.scripts[0].second, reply_script(8, make_error(unknown_command_text("ui_ready"))));
}

// The handler returns without an answer and a second thread gives it later, through a copy of the
// responder.
TEST_F(BridgeRouterTest, AnAnswerFromAnotherThreadReachesThePageOnTheMainThread) {
  std::thread worker;
  router_.set_command_handler([&](const CommandCall&, Responder responder) {
    worker = std::thread([responder] { responder.reject("later"); });
  });
  router_.on_message("setup", request(3, "slow", nullptr));
  // Joining first makes the next check meaningful: the answer has been given by then, so an empty
  // script list means it is waiting in the queue, not that it is still to come.
  worker.join();
  EXPECT_TRUE(host_.scripts.empty()) << "nothing is evaluated off the main thread";
  host_.run_tasks();
  ASSERT_EQ(host_.scripts.size(), 1u);
  EXPECT_EQ(host_.scripts[0].second, reply_script(3, make_error("later")));
}

// Each service call's rejection or answer, with the shipped permission set.
TEST_F(BridgeRouterTest, ServicesCheckTheirArgumentsAndPermissions) {
  // The URL is a genuine host page, so the refusal in the table's last row can come only from the
  // window's label.
  host_.pages["other"] = "tessaline-app://setup/index.html";  // a window no grant names
  host_.folder = "/home/p/skills";
  struct Case {
    std::string label;
    std::string cmd;
    Json args;
    Result<Json> outcome;
  };
  const std::string not_allowed(kNotAllowedText);
  // Shared start of the three width errors. A whole number out of range is quoted in the text
  // ("got 0"), while 64.5 is reported by its type ("got a number").
  const std::string bad_width =
      "invalid argument width of command window.set_size: expected a whole number from 1 to 16384";
  // Some rows fix the order of checks. With "link" in place of "url" the argument error wins, as
  // the URL is read before permission is asked. Neither fs.read_file nor app.version is in the
  // service table; their different texts show that only the second is granted. A title of 7 is
  // ignored rather than refused.
  const Case cases[] = {
      {"setup", "shell:event.listen", Json{{"event", "setup-progress"}}, Json(nullptr)},
      {"setup", "shell:event.unlisten", Json{{"event", 4}},
       make_error("invalid argument event of command event.unlisten: expected a string, got a number")},
      {"setup", "shell:event.listen", nullptr,
       make_error("invalid argument event of command event.listen: missing required key")},
      {"setup", "shell:window.set_size", Json{{"width", 640}, {"height", 480}}, Json(nullptr)},
      {"setup", "shell:window.set_size", Json{{"width", 0}, {"height", 480}}, make_error(bad_width + ", got 0")},
      {"setup", "shell:window.set_size", Json{{"width", 16385}, {"height", 480}},
       make_error(bad_width + ", got 16385")},
      {"setup", "shell:window.set_size", Json{{"width", 64.5}, {"height", 480}},
       make_error(bad_width + ", got a number")},
      {"setup", "shell:window.set_size", Json{{"width", 640}},
       make_error("invalid argument height of command window.set_size: missing required key")},
      {"setup", "shell:opener.open_url", Json{{"url", "https://example.com/guide"}}, Json(nullptr)},
      {"setup", "shell:opener.open_url", Json{{"url", "MAILTO:a@example.com"}}, Json(nullptr)},
      {"setup", "shell:opener.open_url", Json{{"url", "file:///etc/passwd"}}, make_error(not_allowed)},
      {"setup", "shell:opener.open_url", Json{{"link", "https://x"}},
       make_error("invalid argument url of command opener.open_url: missing required key")},
      {"setup", "shell:dialog.open", Json{{"directory", true}}, Json("/home/p/skills")},
      {"setup", "shell:dialog.open", Json{{"directory", true}, {"title", "Choose working directory"}},
       Json("/home/p/skills")},
      {"setup", "shell:dialog.open", Json{{"title", 7}}, Json("/home/p/skills")},
      {"setup", "shell:fs.read_file", Json{{"path", "/etc/passwd"}}, make_error(not_allowed)},
      {"setup", "shell:app.version", nullptr, make_error("command app.version is not available")},
      {"other", "shell:window.set_size", Json{{"width", 10}, {"height", 10}}, make_error(not_allowed)},
  };
  // A new id for each case, from 101 on, so a reply meant for another case can't match.
  std::int64_t id = 100;
  for (const Case& c : cases) {
    const auto scripts = send(c.label, request(++id, c.cmd, c.args));
    ASSERT_EQ(scripts.size(), 1u) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(scripts[0].second, reply_script(id, c.outcome)) << c.cmd << " " << c.args.dump();
  }
  EXPECT_TRUE(calls_.empty()) << "service calls never reach the host commands";
  // Of the five set_size requests from the setup window only 640 by 480 got through; the one with
  // a good width and no height left the window alone.
  ASSERT_EQ(host_.resized.size(), 1u);
  EXPECT_EQ(host_.resized[0], (std::pair<std::string, Size>{"setup", Size{640, 480}}));
  // The refused file URL is missing, and the upper-case MAILTO arrives as the page wrote it
  // although its scope matched without regard to case.
  EXPECT_EQ(host_.opened,
            (std::vector<std::string>{"https://example.com/guide", "MAILTO:a@example.com"}));
  // The picker gets the page's title when it is a text, else none.
  EXPECT_EQ(host_.picker_titles, (std::vector<std::string>{"", "Choose working directory", ""}));
}

TEST(BridgeTransport, TheScriptUsesTheTransportsChannelAndOrigin) {
  const std::string webkit = bridge_script("abc", webkit_transport("tessaline", kHostOrigin));
  EXPECT_NE(webkit.find("window.webkit.messageHandlers"), std::string::npos);
  EXPECT_NE(webkit.find(R"(location.protocol !== "tessaline-app:")"), std::string::npos);
  EXPECT_NE(webkit.find(R"(location.host !== "setup")"), std::string::npos);
  EXPECT_NE(webkit.find(R"(h["tessaline"])"), std::string::npos);

  // The mixed-case origin must come out in lower case, because browsers report location.protocol
  // and location.host that way and the script compares with !==.
  const std::string webview2 = bridge_script("abc", webview2_transport("Tessaline-App://Setup"));
  EXPECT_NE(webview2.find("window.chrome.webview"), std::string::npos);
  EXPECT_EQ(webview2.find("messageHandlers"), std::string::npos);
  EXPECT_NE(webview2.find(R"(location.protocol !== "tessaline-app:")"), std::string::npos);
  EXPECT_NE(webview2.find(R"(location.host !== "setup")"), std::string::npos);
  // The script is made from a template; a marker left in it would mean a value was never filled
  // in.
  for (const char* marker : {"@KEY@", "@PROTOCOL@", "@HOST@", "@CHANNEL@"}) {
    EXPECT_EQ(webkit.find(marker), std::string::npos) << marker;
    EXPECT_EQ(webview2.find(marker), std::string::npos) << marker;
  }
}

}  // namespace
}  // namespace tessaline
