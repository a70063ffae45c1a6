#pragma once

// Host commands that take long (a child process run for seconds, a folder copied) answer their
// page from a worker thread, so the main thread keeps serving every window meanwhile. The page
// hears each reply on the main thread in the order the commands finished.

#include <functional>

#include "shell/shell.h"

namespace tessaline {

// Runs work on a thread of its own and answers `responder` with its outcome. The work must own
// everything it touches (it may outlive whoever started it, up to the end of the process). When
// no thread can be started the command is rejected at once with "could not start a worker: "
// and the system's text. Any thread.
void answer_off_main(const Responder& responder, std::function<Result<Json>()> work);

}  // namespace tessaline
