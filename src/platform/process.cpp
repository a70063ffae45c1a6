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

OutputCapture::OutputCapture(std::size_t head_limit, std::size_t tail_limit)
    : head_limit_(head_limit), tail_limit_(tail_limit) {}

void OutputCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  const std::size_t to_head = std::min(bytes.size(), head_limit_ - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty() || tail_limit_ == 0) return;
  // A piece larger than the tail itself only leaves its own end.
  if (bytes.size() > tail_limit_) bytes.remove_prefix(bytes.size() - tail_limit_);
  tail_.append(bytes);
  if (tail_.size() > 2 * tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
}

std::uint64_t OutputCapture::dropped() const {
  return total_ - head_.size() - std::min<std::uint64_t>(tail_.size(), tail_limit_);
}

std::string OutputCapture::text() const {
  const std::string_view tail =
      std::string_view(tail_).substr(tail_.size() - std::min(tail_.size(), tail_limit_));
  std::string text = head_;
  if (const std::uint64_t left_out = dropped(); left_out > 0) {
    text += "\n[... " + std::to_string(left_out) + " bytes left out ...]\n";
  }
  text.append(tail);
  return text;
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
  OutputCapture out;
  OutputCapture err;
  bool streams_ended = false;
  std::optional<ExitStatus> status;
  while (Clock::now() < deadline && !streams_ended) {
    Result<bool> read = child.read_output(&out, &err, std::min(deadline, Clock::now() + kSlice));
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
    Result<bool> rest = child.read_output(&out, &err, std::min(deadline, Clock::now() + kDrainGrace));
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
  } else {
    run.status = status;
  }
  run.out = out.text();
  run.err = err.text();
  return run;
}

}  // namespace tessaline
