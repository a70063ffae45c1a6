#pragma once

// The outside world as the host's slow work sees it: a clock, sleeping and the diagnostic log.
// Features take an Env& from the composition root; tests hand them a FakeEnv
// (support/testing/fake_env.h) to see the pauses and lines without waiting or capturing stderr.

#include <chrono>
#include <string_view>

#include "support/log.h"

namespace tessaline {

class Env {
 public:
  virtual ~Env() = default;

  // Safe for concurrent use by multiple threads.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Blocks the calling thread for the pause. Any thread except the main thread.
  virtual void sleep(std::chrono::milliseconds pause) = 0;
  // One diagnostic line (log_line in support/log.h). Any thread.
  virtual void log(LogTag tag, std::string_view message) = 0;
};

// The real clock, real sleeps and standard error. Stateless: one per process, owned by the root.
class SystemEnv final : public Env {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::milliseconds pause) override;
  void log(LogTag tag, std::string_view message) override;
};

}  // namespace tessaline
