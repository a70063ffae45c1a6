#pragma once

// The ui-ready channel: the setup page's ui_ready command fires it, the launch worker waits on it
// before the first progress event of a first run.

#include <chrono>
#include <memory>
#include <utility>

namespace tessaline {

namespace detail {
struct UiReadyChannel;
}

// How a wait on the ui-ready receiver ended. The launch worker does not care which; tests do.
enum class UiReadyOutcome { kSignalled, kSenderGone, kTimedOut };

// The receiving end of the ui-ready channel, held by the launch worker.
class UiReadyReceiver {
 public:
  explicit UiReadyReceiver(std::shared_ptr<detail::UiReadyChannel> channel);
  UiReadyReceiver(UiReadyReceiver&&) noexcept = default;
  UiReadyReceiver& operator=(UiReadyReceiver&&) noexcept = default;
  UiReadyReceiver(const UiReadyReceiver&) = delete;
  UiReadyReceiver& operator=(const UiReadyReceiver&) = delete;

  // Waits for the first signal, the end of the sending side, or `limit`, whichever comes first.
  // A signal sent before the wait began counts. Callable from any one thread.
  UiReadyOutcome wait_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::UiReadyChannel> channel_;
};

// The sending end: the ui_ready command fires it. Safe from any thread. When it is destroyed a
// waiting receiver wakes up with kSenderGone.
class UiReadySignal {
 public:
  explicit UiReadySignal(std::shared_ptr<detail::UiReadyChannel> channel);
  UiReadySignal(const UiReadySignal&) = delete;
  UiReadySignal& operator=(const UiReadySignal&) = delete;
  ~UiReadySignal();

  // Sends one payload-less signal. Nobody waits for a second one, so later signals change
  // nothing; with the receiver gone the signal is dropped.
  void send();

 private:
  std::shared_ptr<detail::UiReadyChannel> channel_;
};

// A connected sender and receiver.
std::pair<std::unique_ptr<UiReadySignal>, UiReadyReceiver> make_ui_ready_channel();

}  // namespace tessaline
