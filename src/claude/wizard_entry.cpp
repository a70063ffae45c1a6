/*
 * Sends the host's three wizard paths to the page and checks the paths that come back in command
 * arguments. Sending and checking both convert through page_text, so a path whose invalid Unicode
 * was replaced on the way out still matches when the page repeats it.
 */
#include "claude/wizard_entry.h"

#include <utility>

#include "platform/paths.h"
#include "support/utf8.h"

namespace tessaline {

namespace {

// A path as the page receives it in wizard_env.
std::string page_text(const std::filesystem::path& path) { return utf8_lossy(path_text(path)); }

// Compares texts, not locations: for an own path "/srv/data", the spelling "/srv/data/" is refused
// although it names the same folder.
Status check_same(std::string_view given, const std::filesystem::path& own, std::string_view key,
                  std::string_view what) {
  if (given == page_text(own)) return {};
  return make_error(std::string(key) + " is not the host's " + std::string(what));
}

}  // namespace

Json wizard_env_payload(const WizardEnv& env) {
  return Json{{"data_dir", page_text(env.data_dir)},
              {"resources_dir", page_text(env.resources_dir)},
              {"python_path", page_text(env.python_path)}};
}

Status WizardEnv::check_data_dir(std::string_view given) const {
  return check_same(given, data_dir, "dataDir", "data folder");
}

Status WizardEnv::check_resources_dir(std::string_view given) const {
  return check_same(given, resources_dir, "resourcesDir", "resource folder");
}

Status WizardEnv::check_python_path(std::string_view given) const {
  // The page's own fallback when it has no interpreter path: the bare name, found on PATH.
  if (given == "python3") return {};
  return check_same(given, python_path, "pythonPath", "Python interpreter");
}

ClaudeWizardEntry::ClaudeWizardEntry(Shell& shell, WizardEnv env,
                                     std::function<void()> bring_setup_forward)
    : shell_(shell), env_(std::move(env)), bring_setup_forward_(std::move(bring_setup_forward)) {}

void ClaudeWizardEntry::open() {
  // Calling an empty std::function would throw, so an entry built without the callback goes
  // straight to the events.
  if (bring_setup_forward_) bring_setup_forward_();
  (void)shell_.emit("wizard_env", wizard_env_payload(env_));
  (void)shell_.emit("wizard_needed", true);
}

}  // namespace tessaline
