#pragma once

// The slot that holds the one dashboard server child.

#include <mutex>
#include <optional>
#include <utility>

#include "platform/process.h"

namespace tessaline {

// The one dashboard server child, guarded by one mutex. Created empty as the very first step of
// the process and shared (by reference count) between the composition root, the run-event
// handler and every launch task. Safe for concurrent use: all access goes through lock().
class ServerSlot {
 public:
  // Holds the slot's mutex for as long as it lives and gives access to the child.
  class Lock {
   public:
    std::optional<Process>& child() { return *child_; }

   private:
    friend class ServerSlot;
    Lock(std::unique_lock<std::mutex> lock, std::optional<Process>& child)
        : lock_(std::move(lock)), child_(&child) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<Process>* child_;
  };

  ServerSlot() = default;
  ServerSlot(const ServerSlot&) = delete;
  ServerSlot& operator=(const ServerSlot&) = delete;

  // Blocks until the mutex is free. Never hold the lock across a probe connection or a sleep.
  [[nodiscard]] Lock lock() { return Lock(std::unique_lock(mutex_), child_); }

  // The lock when the mutex is free right now, else nullopt: the main thread uses it where a busy
  // slot (a launch stopping the old child and placing its own) already answers its question.
  [[nodiscard]] std::optional<Lock> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Lock(std::move(lock), child_);
  }

 private:
  std::mutex mutex_;
  std::optional<Process> child_;
};

// Ends the slot's child, if any: terminates it and waits for it without limit (errors of either
// step are ignored, e.g. for a child that has already ended), then leaves the slot empty. The
// caller holds the slot's lock. Callable from any thread.
void stop_server(ServerSlot::Lock& slot);

}  // namespace tessaline
