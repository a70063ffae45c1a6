#include "settings/deep_link.h"

#include <gtest/gtest.h>

#include "settings/testing/settings_fixture.h"

namespace tessaline {
namespace {

using testing::SettingsFixture;

TEST(TokenFromDeepLink, AcceptedShapesAndEverythingElse) {
  const struct {
    std::string_view url;
    std::optional<std::string> code;
  } cases[] = {
      {"tessaline://token/abc", "abc"},
      {"tessaline://token?value=abc", "abc"},
      {"tessaline:///token/?value=abc", "abc"},
      {"tessaline://?value=abc", "abc"},
      {"tessaline://abc", "abc"},
      {"tessaline:////token//?\?/abc", "abc"},
      {"  tessaline://token/ abc \n", "abc"},
      {"TESSALINE://token/abc", "abc"},  // a URL parser lower-cases the scheme
      {"tessaline://token/sk-ant%2Fx%20y", "sk-ant%2Fx%20y"},  // no percent-decoding
      {"tessaline://tokenizer", "izer"},  // a code beginning with "token" loses it
      {"tessaline://token/a?b=c&d", "a?b=c&d"},
      {"tessaline://token/Zoë", "Zoë"},
      {"tessaline://token", std::nullopt},
      {"tessaline://token/", std::nullopt},
      {"tessaline://?value=", std::nullopt},
      {"tessaline://token/?value=  ", std::nullopt},
      {"tessaline://", std::nullopt},
      {"tessaline:token/abc", std::nullopt},
      {"tessaline:/token/abc", std::nullopt},
      {"https://token/abc", std::nullopt},
      {"xtessaline://token/abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_from_deep_link(c.url), c.code) << c.url;
}

TEST(ReceiveDeepLinkCode, OnAFirstRunHandsTheCodeToTheSetupForm) {
  SettingsFixture t;
  t.put(".env", "TESSALINE_TOKEN=\n");
  receive_deep_link_code(t.shell, t.data(), "abc", t.restart_server);

  const testing::FakeWindow* setup = t.shell.window("setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_TRUE(setup->visible);
  EXPECT_TRUE(setup->focused);
  const auto events = t.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "deep-link-token");
  EXPECT_EQ(events[0].payload, Json("abc"));
  EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=\n");
  EXPECT_EQ(t.restarts, 0);
}

TEST(ReceiveDeepLinkCode, OnAFirstRunWithoutSetupWindowTheCodeIsDropped) {
  testing::FakeShellOptions options;
  options.with_setup_window = false;
  testing::FakeShell shell(options);
  ScratchDir data;
  int restarts = 0;
  receive_deep_link_code(shell, DataDir(data.path()), "abc", [&] { ++restarts; });
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

}  // namespace
}  // namespace tessaline
