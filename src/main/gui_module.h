#pragma once

// Loading the host module (the wx shell, the app and everything that links the toolkit) after
// the single-instance check, so that a launch that only forwards never loads those libraries.

#include "main/host_entry.h"
#include "support/result.h"

namespace tessaline {

struct HostModule {
  TessalineHostEntry entry = nullptr;
};

// Loads the host module that belongs to the running executable and returns its entry. Fails
// with the loader's text (which names the file) when the module cannot be loaded or lacks the
// entry.
Result<HostModule> load_host_module();

}  // namespace tessaline
