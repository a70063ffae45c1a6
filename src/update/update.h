#pragma once

// The update check, download and install.

#include "settings/data_dir.h"

namespace tessaline {

class Shell;

// Starts the update worker (one per process) and returns at once. Callable from any thread.
void start_update_worker(Shell& shell, const DataDir& data_dir);

}  // namespace tessaline
