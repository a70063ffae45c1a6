#pragma once

// What the deep-link tests work on: the settings fixture (a scratch data folder and a counter in
// place of the server's restart), a fake shell, the practice form's codes and the store.

#include "deep_links/code_change.h"
#include "deep_links/deep_link.h"
#include "settings/testing/settings_fixture.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"

namespace tessaline::testing {

struct DeepLinkFixture : SettingsFixture {
  FakeShell shell;
  FakeEnv env{FakeEnv::Clock::kReal};
  // The practice form's deep-link codes; the page has not signalled ui_ready yet.
  SetupFormCodes form_codes;
  // Deep-link codes of a completed install, stored on their worker; restarts counted above.
  DeepLinkStore deep_links{shell, shell, data(), restart_server, env};
  // What links' codes pass before the store: a different stored code needs an answer.
  CodeChangeGate gate{shell, data(), [this](std::string code) { deep_links.add(std::move(code)); }};
};

}  // namespace tessaline::testing
