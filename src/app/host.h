#pragma once

// Assembly of the host on a shell: every hook the host registers, in the order of the entry.

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/startup.h"
#include "shell/shell.h"

namespace tessaline {

// Registers the second-instance handler, the application-menu handler, the command dispatcher,
// the window-event handler and the run-event handler (which keeps `server_slot`, its own
// reference to the slot). `after_exit`, when given, runs once the exit has been handled (the
// server stopped), while the shell still exists. Main thread, before the loop runs.
void install_host_hooks(App& app, std::shared_ptr<ServerSlot> server_slot,
                        std::function<void()> after_exit = {});

}  // namespace tessaline
