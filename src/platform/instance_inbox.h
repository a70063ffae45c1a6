#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/single_instance.h"

namespace tessaline {

// The receiving end of the single-instance channel, the same on every OS: messages that arrive
// before anyone listens wait, and every message reaches the listener in the order it arrived.
class InstanceInbox {
 public:
  // Hands the message to the listener, or keeps it until there is one. Any thread; a second
  // caller waits while the listener runs.
  void deliver(InstanceMessage message) {
    std::lock_guard in_order(delivery_);
    std::function<void(InstanceMessage)> handler;
    {
      std::lock_guard guard(mutex_);
      if (!on_message_) {
        pending_.push_back(std::move(message));
        return;
      }
      handler = on_message_;
    }
    handler(std::move(message));
  }

  // Sets the listener and hands it the messages that waited for it. Any thread.
  void listen(std::function<void(InstanceMessage)> listener) {
    std::lock_guard in_order(delivery_);
    std::vector<InstanceMessage> earlier;
    {
      std::lock_guard guard(mutex_);
      on_message_ = listener;
      earlier.swap(pending_);
    }
    for (auto& message : earlier) listener(std::move(message));
  }

 private:
  std::mutex delivery_;  // held while the listener runs, so messages arrive one after the other
  std::mutex mutex_;     // guards pending_ and on_message_
  std::vector<InstanceMessage> pending_;
  std::function<void(InstanceMessage)> on_message_;
};

}  // namespace tessaline
