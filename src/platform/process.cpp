#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace tessaline {

std::string ExitStatus::text() const {
  if (kind == Kind::kSignaled) return "signal: " + std::to_string(code);
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

Result<CollectedRun> run_and_collect(ProcessOptions options, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // How long the pipes are still read once the child has ended: long enough to drain what it
  // wrote, short enough that a grandchild holding a pipe open does not hold up the caller.
  constexpr auto kDrainGrace = std::chrono::milliseconds(200);
  constexpr auto kSlice = std::chrono::milliseconds(50);

  options.stdout_mode = StreamMode::kPipe;
  options.stderr_mode = StreamMode::kPipe;
  const Clock::time_point deadline = Clock::now() + limit;
  Result<Process> started = Process::start(options);
  if (!started) return started.take_error();
  Process& child = started.value();
  child.close_stdin();

  CollectedRun run;
  bool streams_ended = false;
  std::optional<ExitStatus> status;
  while (Clock::now() < deadline && !streams_ended) {
    Result<bool> read = child.read_output(&run.out, &run.err, std::min(deadline, Clock::now() + kSlice));
    if (!read) break;  // unreadable pipes: the exit status below still tells the outcome
    streams_ended = read.value();
    Result<std::optional<ExitStatus>> polled = child.try_wait();
    if (!polled) return polled.take_error();
    if (polled.value()) {
      status = polled.value();
      break;
    }
  }
  if (status && !streams_ended) {
    Result<bool> rest = child.read_output(&run.out, &run.err, std::min(deadline, Clock::now() + kDrainGrace));
    (void)rest;  // whatever the grace period brought is all there is
  }
  if (!status) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    Result<std::optional<ExitStatus>> waited = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!waited) return waited.take_error();
    status = waited.value();
  }
  if (!status) {
    run.timed_out = true;
    (void)child.terminate();  // it may end on its own in between; the wait below settles it
    Result<ExitStatus> ended = child.wait();
    if (!ended) return ended.take_error();
    return run;
  }
  run.status = status;
  return run;
}

}  // namespace tessaline
