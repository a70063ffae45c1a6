/*
 * Moves a command's work to a pool thread, which answers through its own copy of the responder.
 */
#include "shell/off_main.h"

#include <utility>

namespace tessaline {

void answer_off_main(WorkerPool& pool, const Responder& responder,
                     std::function<Result<Json>()> work) {
  Status queued = pool.submit(
      [responder, work = std::move(work)](const StopSignal&) { responder.answer(work()); });
  // The caller's responder is still alive when a refused task is dropped, so the page gets this
  // reason.
  if (!queued) responder.reject("could not start a worker: " + queued.error());
}

}  // namespace tessaline
