#pragma once

// The update check, download and install.

#include "app/app_state.h"

namespace tessaline {

// Starts the update worker (one per process) and returns at once. Callable from any thread.
void start_update_worker(const AppHandle& app);

}  // namespace tessaline
