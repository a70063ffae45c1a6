#include "deep_links/deep_link.h"

#include <gtest/gtest.h>

#include "deep_links/code_change.h"
#include "deep_links/testing/deep_link_fixture.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

using testing::DeepLinkFixture;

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
      // A code alone is taken whatever it holds, even what no host name may hold.
      {"tessaline://sk-ant-a:b", "sk-ant-a:b"},
      {"tessaline://a|b^c", "a|b^c"},
      {"tessaline://[tok", "[tok"},
      {"tessaline://a b", "a b"},
      {"tessaline://a@b:c/d", "a@b:c/d"},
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
      // Before the code, tabs and line breaks are passed over as a URL parser passes over them.
      {"tessa\tline://to\r\nken/abc", "abc"},
      {"tessaline:/\n/token/\t?value=abc", "abc"},
      {"\x01tessaline://token/abc\x1f", "abc"},
      {"tessaline://token/\nabc", "abc"},  // white space around the code
      // Inside the code they mean a broken link: its halves glued together are nobody's code.
      {"tessaline://token/tok-1\nOPENAI_API_KEY=sk-x", std::nullopt},
      {"tessaline://tok-1\r\n2", std::nullopt},
      {"tessaline://token?value=sk-ant-a\tb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_from_deep_link(c.url), c.code) << c.url;
}

// On a first run the code goes to the practice form, never to the files. Until the page has
// said it listens (ui_ready) the last code is kept; then it is delivered, and later codes go
// straight through.
TEST(ReceiveDeepLinkCode, OnAFirstRunHandsTheCodeToTheSetupForm) {
  DeepLinkFixture t;
  t.put(".env", "TESSALINE_TOKEN=\n");
  receive_deep_link_code(t.shell, t.data(), "tok-first", t.gate, t.form_codes);
  receive_deep_link_code(t.shell, t.data(), "tok-second", t.gate, t.form_codes);
  EXPECT_TRUE(t.shell.events().empty()) << "the page does not listen yet";

  t.form_codes.page_ready(t.shell);
  const testing::FakeWindow* setup = t.shell.window("setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_TRUE(setup->visible);
  EXPECT_TRUE(setup->focused);
  ASSERT_EQ(t.shell.events().size(), 1u);
  EXPECT_EQ(t.shell.events()[0].event, "deep-link-token");
  EXPECT_EQ(t.shell.events()[0].payload, Json("tok-second"));

  receive_deep_link_code(t.shell, t.data(), "tok-third", t.gate, t.form_codes);
  ASSERT_EQ(t.shell.events().size(), 2u);
  EXPECT_EQ(t.shell.events()[1].payload, Json("tok-third"));
  t.form_codes.page_ready(t.shell);  // a second ui_ready delivers nothing again
  EXPECT_EQ(t.shell.events().size(), 2u);
  EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=\n");
  EXPECT_EQ(t.restarts, 0);
}

// Any web page can open a link of our scheme. A code that is empty once cleaned, or that holds a
// control character or a line separator, reaches neither the form nor the files; one line says
// why, without the code.
TEST(ReceiveDeepLinkCode, UnusableCodesAreDroppedOnEitherBranch) {
  const struct {
    std::string code;
    std::string line;
  } cases[] = {
      {"''", "[tessaline] deep link ignored: Access token cannot be empty\n"},
      {"\"\"", "[tessaline] deep link ignored: Access token cannot be empty\n"},
      {"TESSALINE_TOKEN=", "[tessaline] deep link ignored: Access token cannot be empty\n"},
      {"sk-secret\x01x", "[tessaline] deep link ignored: Access token cannot contain control characters\n"},
      {"tok-1\xE2\x80\xA8OPENAI_API_KEY=sk-x",
       "[tessaline] deep link ignored: Access token cannot contain control characters\n"},
      {"tok\xE2\x80\xA9x", "[tessaline] deep link ignored: Access token cannot contain control characters\n"},
  };
  for (bool complete : {false, true}) {
    for (const auto& c : cases) {
      DeepLinkFixture t;
      t.put(".env", "TESSALINE_TOKEN=kept\n");
      if (complete) t.put("setup_complete", "1");
      t.form_codes.page_ready(t.shell);
      ::testing::internal::CaptureStderr();
      receive_deep_link_code(t.shell, t.data(), c.code, t.gate, t.form_codes);
      t.deep_links.wait_idle();
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.code;
      EXPECT_TRUE(t.shell.events().empty()) << c.code;
      EXPECT_FALSE(t.shell.window("setup")->visible) << c.code;
      EXPECT_EQ(t.get(".env"), "TESSALINE_TOKEN=kept\n") << c.code;
      EXPECT_EQ(t.restarts, 0) << c.code;
    }
  }
}

TEST(ReceiveDeepLinkCode, OnAFirstRunWithoutSetupWindowTheCodeIsDropped) {
  testing::FakeShellOptions options;
  options.with_setup_window = false;
  testing::FakeShell shell(options);
  ScratchDir data;
  int restarts = 0;
  SetupFormCodes codes;
  codes.page_ready(shell);
  testing::FakeEnv env(testing::FakeEnv::Clock::kReal);
  DeepLinkStore store(shell, shell, DataDir(data.path()), [&] { ++restarts; }, env);
  CodeChangeGate gate(shell, DataDir(data.path()), [&](std::string code) { store.add(code); });
  receive_deep_link_code(shell, DataDir(data.path()), "abc", gate, codes);
  store.wait_idle();
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

}  // namespace
}  // namespace tessaline
