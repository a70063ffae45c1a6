/*
 * Shows, hides and frees the setup window, and supplies the page scripts that carry its screen
 * across a reload. The snapshot script runs before the page is freed, its JSON result is built
 * into the restore script for the fresh page, and the ready script tells when the window may come
 * on screen. Calls for a missing window do nothing.
 */
#include "shell/setup_window.h"

#include "shell/bridge.h"
#include "shell/shell.h"
#include "support/json_parse.h"

namespace tessaline {

bool bring_setup_window_forward(Shell& shell) {
  if (!shell.has_window(kSetupWindowLabel)) return false;
  (void)shell.show_window(kSetupWindowLabel);
  (void)shell.focus_window(kSetupWindowLabel);
  return true;
}

void hide_setup_window(Shell& shell) {
  if (shell.has_window(kSetupWindowLabel)) (void)shell.hide_window(kSetupWindowLabel);
}

// Takes the first panel whose inline display is not "none"; hiding done by a stylesheet alone is
// not noticed. With no such panel, screen is null and the restore script leaves the page alone.
const std::string_view kSetupScreenSnapshotScript = R"JS((function () {
  var shown = null;
  var panels = document.querySelectorAll('section.panel');
  for (var i = 0; i < panels.length; i++) {
    if (panels[i].style.display !== 'none') { shown = panels[i].id; break; }
  }
  var detail = document.getElementById('server-error-detail');
  return { screen: shown, detail: detail ? detail.textContent : '' };
})())JS";

std::string setup_screen_restore_script(const std::string& snapshot_json) {
  // The snapshot is JSON the page itself produced; it goes back in as a string literal that the
  // page parses, never as code.
  constexpr JsonLimits kSnapshotLimits{1u << 20, 64};
  Result<Json> parsed = parse_json(snapshot_json, kSnapshotLimits);
  // A snapshot that does not parse or is not an object, such as "null" from a failed script,
  // becomes {}. It has no screen text, so the restore script returns at its first check.
  Json snapshot = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  // The panel is looked up before the others are hidden, so an unknown id leaves the fresh page as
  // it loaded instead of blank. Hiding them all first then leaves just one on display.
  return R"JS((function (s) {
  if (!s || typeof s.screen !== 'string' || s.screen === 'progress-screen') return;
  // The server-error screen through the page's own handler, with the text it showed.
  if (s.screen === 'server-error-screen' && typeof onServerError === 'function') {
    onServerError(typeof s.detail === 'string' ? s.detail : '');
    return;
  }
  var shown = document.getElementById(s.screen);
  if (!shown) return;
  var panels = document.querySelectorAll('section.panel');
  for (var i = 0; i < panels.length; i++) {
    panels[i].classList.remove('visible');
    panels[i].style.display = 'none';
  }
  shown.style.display = '';
  shown.classList.add('visible');
})(JSON.parse()JS" + js_string_literal(snapshot.dump()) + "));";
}

// A page without a wizard, or with its wizard hidden, is ready once the document is complete.
const std::string_view kSetupScreenReadyScript = R"JS((function () {
  if (document.readyState !== 'complete') return false;
  // The wizard's panel comes up before its step, which waits for the saved wizard state.
  var wizard = document.getElementById('wizard');
  if (wizard && wizard.style.display !== 'none' && !wizard.querySelector('.wizard-step.active')) {
    return false;
  }
  return true;
})())JS";

void release_hidden_setup_page(Shell& shell) {
  if (!shell.has_window(kSetupWindowLabel)) return;
  (void)shell.unload_page(kSetupWindowLabel,
                          Shell::PageSnapshot{std::string(kSetupScreenSnapshotScript),
                                              setup_screen_restore_script,
                                              std::string(kSetupScreenReadyScript)});
}

}  // namespace tessaline
