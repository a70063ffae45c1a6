#pragma once

// Host commands that take long (a child process run for seconds, a folder copied) answer their
// page from a worker thread, so the main thread keeps serving every window meanwhile. The page
// hears each reply on the main thread in the order the commands finished.

#include <functional>

#include "shell/shell.h"
#include "support/worker.h"

namespace tessaline {

// Runs work on `pool` and answers `responder` with its outcome. The work must own everything it
// touches except what outlives the pool. When the pool refuses it (it is stopping, its queue is
// full, or no thread can be started) the command is rejected at once with "could not start a
// worker: " and why. Any thread.
void answer_off_main(WorkerPool& pool, const Responder& responder,
                     std::function<Result<Json>()> work);

// The pool's bounds: slow commands running at once, and waiting for a thread.
inline constexpr std::size_t kSlowCommandThreads = 4;
inline constexpr std::size_t kSlowCommandQueue = 32;

}  // namespace tessaline
