#pragma once

// Handing work to the main thread. The one lifetime rule: a task that touches an object other
// than the shell holds that object weakly and does nothing once it is gone. Tasks that touch only
// the shell post through Shell::run_on_main_thread directly (the shell runs its own tasks, so it
// outlives them); every other post goes through post_to_main.

#include <memory>
#include <utility>

#include "shell/shell.h"

namespace tessaline {

// Queues task(owner) on the main thread; task runs only if owner still exists by then. False
// when the shell refused the task (its loop has ended). Safe from any thread. A worker whose
// owner owns it passes the owner weakly (weak_from_this()): a worker's thread must never hold
// the owner's last reference, whose release would have that thread join itself.
template <typename Owner, typename Task>
bool post_to_main(MainThread& main_thread, std::weak_ptr<Owner> owner, Task task) {
  return main_thread.run_on_main_thread([weak = std::move(owner), task = std::move(task)]() mutable {
    if (std::shared_ptr<Owner> alive = weak.lock()) task(*alive);
  });
}
template <typename Owner, typename Task>
bool post_to_main(MainThread& main_thread, const std::shared_ptr<Owner>& owner, Task task) {
  return post_to_main(main_thread, std::weak_ptr<Owner>(owner), std::move(task));
}

}  // namespace tessaline
