#pragma once

// Starting a program that outlives the host: an installer that replaces the host's own files.

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaline {

// Starts `program` with `args` (each handed over as one whole argument), detached from the host:
// no standard stream or other handle of the host is inherited (they are the null device), it is
// not the host's child in any way that ends it with the host (POSIX: a session of its own, and no
// zombie is left; Windows: no console, a process group of its own, out of the host's job where
// the job allows it), and nothing waits for it. Fails with the system's text when it cannot be
// started (a missing program included). Callable from any thread.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tessaline
