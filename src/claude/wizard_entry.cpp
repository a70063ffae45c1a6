#include "claude/wizard_entry.h"

#include <utility>

#include "platform/paths.h"
#include "support/utf8.h"

namespace tessaline {

Json wizard_env_payload(const WizardEnv& env) {
  return Json{{"data_dir", utf8_lossy(path_text(env.data_dir))},
              {"resources_dir", utf8_lossy(path_text(env.resources_dir))},
              {"python_path", utf8_lossy(path_text(env.python_path))}};
}

ClaudeWizardEntry::ClaudeWizardEntry(Shell& shell, WizardEnv env,
                                     std::function<void()> bring_setup_forward)
    : shell_(shell), env_(std::move(env)), bring_setup_forward_(std::move(bring_setup_forward)) {}

void ClaudeWizardEntry::open() {
  if (bring_setup_forward_) bring_setup_forward_();
  (void)shell_.emit("wizard_env", wizard_env_payload(env_));
  (void)shell_.emit("wizard_needed", true);
}

}  // namespace tessaline
