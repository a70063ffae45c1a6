#pragma once

// Starting the host anew with the command line it was started with: the restart after an
// update. The caller releases the single-instance lock first.

#include <string>
#include <vector>

#include "support/result.h"

namespace tessaline {

// POSIX: replaces this process with a new run of its own executable (/proc/self/exe) with
// `argv` (the program name included); returns only when that fails.
// Windows: starts the executable of this process (not of a DLL) with this process's own
// command line, exactly as it was given (GetCommandLineW; `argv` is not used, since the
// narrow arguments need not survive a round trip), in the same folder and environment,
// inheriting no handle, and out of the host's job where the job allows it. On success the
// caller ends this process.
// Fails with "Could not restart: " and the system's text.
Status relaunch_self(const std::vector<std::string>& argv);

}  // namespace tessaline
