/*
 * Carries a one-time "ready" signal between threads. Sender and receiver share ownership of one
 * state block, so either end may go first without leaving the other a dangling pointer. Both flags
 * only ever turn from false to true.
 */
#include "app/ui_ready.h"

#include <condition_variable>
#include <mutex>

namespace tessaline {

namespace detail {
struct UiReadyChannel {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  bool sender_gone = false;
};
}  // namespace detail

UiReadyReceiver::UiReadyReceiver(std::shared_ptr<detail::UiReadyChannel> channel)
    : channel_(std::move(channel)) {}

UiReadyOutcome UiReadyReceiver::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(channel_->mutex);
  const bool woke = channel_->cv.wait_for(
      lock, limit, [&] { return channel_->signalled || channel_->sender_gone; });
  if (!woke) return UiReadyOutcome::kTimedOut;
  // The signal wins when both flags are set: send() followed by the sender's destruction still
  // reports kSignalled.
  return channel_->signalled ? UiReadyOutcome::kSignalled : UiReadyOutcome::kSenderGone;
}

UiReadySignal::UiReadySignal(std::shared_ptr<detail::UiReadyChannel> channel)
    : channel_(std::move(channel)) {}

UiReadySignal::~UiReadySignal() {
  {
    // Changing the flag under the mutex keeps a receiver from missing it between its check and its
    // sleep.
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  channel_->cv.notify_all();
}

void UiReadySignal::send() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->signalled = true;
  }
  channel_->cv.notify_all();
}

std::pair<std::unique_ptr<UiReadySignal>, UiReadyReceiver> make_ui_ready_channel() {
  auto channel = std::make_shared<detail::UiReadyChannel>();
  return {std::make_unique<UiReadySignal>(channel), UiReadyReceiver(channel)};
}

}  // namespace tessaline
