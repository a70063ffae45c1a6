#include "app/app_state.h"

#include <condition_variable>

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
  return channel_->signalled ? UiReadyOutcome::kSignalled : UiReadyOutcome::kSenderGone;
}

UiReadySignal::UiReadySignal(std::shared_ptr<detail::UiReadyChannel> channel)
    : channel_(std::move(channel)) {}

UiReadySignal::~UiReadySignal() {
  {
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

std::pair<std::shared_ptr<UiReadySignal>, UiReadyReceiver> make_ui_ready_channel() {
  auto channel = std::make_shared<detail::UiReadyChannel>();
  return {std::make_shared<UiReadySignal>(channel), UiReadyReceiver(channel)};
}

AppHandle App::create(Shell& shell, HostOperations operations) {
  return AppHandle(new App(shell, std::move(operations)));
}

bool App::manage(AppState state) {
  std::lock_guard lock(mutex_);
  if (app_state_) return false;
  app_state_.emplace(std::move(state));
  return true;
}

bool App::manage(std::shared_ptr<UiReadySignal> signal) {
  std::lock_guard lock(mutex_);
  if (ui_ready_) return false;
  ui_ready_ = std::move(signal);
  return true;
}

const AppState* App::app_state() const {
  std::lock_guard lock(mutex_);
  return app_state_ ? &*app_state_ : nullptr;
}

std::shared_ptr<UiReadySignal> App::ui_ready_signal() const {
  std::lock_guard lock(mutex_);
  return ui_ready_;
}

}  // namespace tessaline
