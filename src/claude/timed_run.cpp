#include "claude/timed_run.h"

#include <algorithm>
#include <optional>

namespace tessaline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{100};
// Once the child has ended, what it wrote is already in the pipes; this only bounds the wait for
// the end of the streams when a process it started still holds them open.
constexpr std::chrono::milliseconds kDrainGrace{500};

// Ends a child that must not run on, and reaps it. Either step may fail when it has just ended
// on its own; the wait settles that.
void end_child(Process& child) {
  (void)child.terminate();
  (void)child.wait();
}

}  // namespace

Result<CompletedRun> timed_run(Env& env, const std::filesystem::path& program,
                               const std::vector<std::string>& args, std::chrono::seconds timeout) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = StreamMode::kNull;
  options.stdout_mode = StreamMode::kPipe;
  options.stderr_mode = StreamMode::kPipe;
  options.lifetime = ChildLifetime::kEndsWithHost;
  Result<Process> started = Process::start(options);
  if (!started) return make_error("spawn failed: " + started.error());
  Process& child = started.value();

  // Only the first and the last part of each stream is kept: a child that never stops printing
  // is drained, not stored.
  OutputCapture out;
  OutputCapture err;
  const Clock::time_point start = env.now();
  bool streams_open = true;
  std::optional<ExitStatus> status;
  for (;;) {
    Result<std::optional<ExitStatus>> polled = child.try_wait();
    if (!polled) {
      end_child(child);
      return polled.take_error();
    }
    if (polled.value()) {
      status = polled.value();
      break;
    }
    if (env.now() - start >= timeout) {
      end_child(child);
      return make_error("timed out after " + std::to_string(timeout.count()) + "s");
    }
    // The pause between two polls is spent reading what the child writes meanwhile.
    const Clock::time_point next_poll = env.now() + kPollInterval;
    if (streams_open) {
      Result<bool> read = child.read_output(&out, &err, next_poll);
      streams_open = read.ok() && !read.value();
    }
    const Clock::time_point now = env.now();
    if (now < next_poll) env.sleep(std::chrono::ceil<std::chrono::milliseconds>(next_poll - now));
  }
  if (streams_open) (void)child.read_output(&out, &err, env.now() + kDrainGrace);
  return CompletedRun{*status, out.text(), err.text()};
}

}  // namespace tessaline
