#pragma once

// The one entry of the host module (libtessaline_host.so): everything after the single-instance
// check. The launcher executable takes the lock, then loads the module and calls this entry with
// its command line and the instance it holds.

#include "platform/single_instance.h"

// The name the launcher looks the entry up by.
#define TESSALINE_HOST_ENTRY "tessaline_host_main"

extern "C" {
// Takes ownership of `instance` (this process holds the lock; the listener is already set up, so
// later launches are queued until the shell listens). Returns the process exit code; the caller
// ends the process without running destructors.
using TessalineHostEntry = int (*)(int argc, char** argv, tessaline::SingleInstance* instance);
}
