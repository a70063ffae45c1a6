// Round trip of a host command through the real wx shell and its script bridge.
//
// The setup window opens a page of the host's own origin that calls `invoke` with a command
// answering null, one call after the other (each waits for the previous promise), first a
// warm-up and then the measured calls, and finally reports its own timings with one more invoke.
// The round trips are measured twice:
//   native: the time between the arrivals of consecutive calls at the command handler
//           (steady clock): one reply to the page plus the page's next request, i.e. exactly one
//           round trip, with microsecond resolution;
//   page:   performance.now() around each await, as the page sees it (WebKit coarsens that
//           clock, so its median is only as fine as the engine allows).
// Prints one JSON object on standard output. Exit code 0 on success, 1 when the run failed.
//
// Usage: bridge_bench [CALLS]   (default 1000; run it under an X server)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/wx/wx_shell.h"

namespace tessaline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 100;

std::string bench_page(int calls) {
  return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge</title></head><body><script>
'use strict';
window.addEventListener('load', async function () {
  const bridge = window.tessaline;
  try {
    for (let i = 0; i < )" + std::to_string(kWarmUp) + R"(; i++) await bridge.invoke('bench_null');
    const calls = )" + std::to_string(calls) + R"(;
    const samples = [];
    const start = performance.now();
    for (let i = 0; i < calls; i++) {
      const before = performance.now();
      const value = await bridge.invoke('bench_null');
      samples.push(performance.now() - before);
      if (value !== null) throw new Error('bench_null answered ' + JSON.stringify(value));
    }
    const total = performance.now() - start;
    samples.sort((a, b) => a - b);
    await bridge.invoke('bench_report', {
      calls: calls,
      page_total_ms: total,
      page_median_ms: samples[Math.floor(calls / 2)],
      page_mean_ms: total / calls,
      page_clock_steps: new Set(samples).size,
    });
  } catch (err) {
    bridge.invoke('bench_report', { error: String(err && err.message || err) });
  }
});
</script></body></html>
)";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

int run(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (calls < 10) {
    std::cerr << "bridge_bench: CALLS must be at least 10\n";
    return 1;
  }
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(static_cast<size_t>(kWarmUp + calls + 1));
  Json report;
  auto finished = std::make_shared<std::atomic<bool>>(false);

  WxShellOptions options;
  options.extra_host_pages["/bench.html"] = bench_page(calls);
  options.page_override = "bench.html";
  options.host_page_policy = "";  // the bench page's script is inline
  options.assemble = [&](Shell& shell) {
    shell.set_command_handler([&](const CommandCall& call, Responder responder) {
      if (call.command == "bench_null") {
        arrivals.push_back(Clock::now());
        responder.resolve(nullptr);
      } else if (call.command == "bench_report") {
        arrivals.push_back(Clock::now());
        report = call.args;
        responder.resolve(nullptr);
        *finished = true;
        shell.exit(0);
      } else {
        responder.reject("unknown command " + call.command);
      }
    });
  };
  options.on_startup = [&](Shell& shell) -> Status {
    // The page must not depend on the window being on screen, but show it as the host does.
    if (Status shown = shell.show_window("setup"); !shown) return shown;
    // A page that never reports must not keep the benchmark waiting for ever.
    std::thread([&shell, finished] {
      for (int i = 0; i < 1200 && !*finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!*finished) shell.run_on_main_thread([&shell] { shell.exit(1); });
    }).detach();
    return {};
  };

  // The toolkit sees only the program name: CALLS is ours.
  Result<ShellOutcome> outcome = run_wx_shell(1, argv, std::move(options));
  if (!outcome) {
    std::cerr << "bridge_bench: " << outcome.error() << '\n';
    return 1;
  }
  if (!*finished || report.is_null()) {
    std::cerr << "bridge_bench: the page did not report within two minutes\n";
    return 1;
  }
  if (report.contains("error")) {
    std::cerr << "bridge_bench: the page failed: " << report["error"].dump() << '\n';
    return 1;
  }
  // Arrivals: warm-up calls, the measured calls, the report. The measured round trips are the
  // gaps from the last warm-up arrival to the report's arrival.
  const size_t expected = static_cast<size_t>(kWarmUp + calls + 1);
  if (arrivals.size() != expected) {
    std::cerr << "bridge_bench: " << arrivals.size() << " calls arrived, expected " << expected
              << '\n';
    return 1;
  }
  std::vector<double> gaps;
  for (size_t i = kWarmUp; i < arrivals.size(); ++i) gaps.push_back(ms(arrivals[i] - arrivals[i - 1]));
  std::sort(gaps.begin(), gaps.end());
  double sum = 0;
  for (double g : gaps) sum += g;

  report["native_median_ms"] = percentile(gaps, 0.5);
  report["native_p90_ms"] = percentile(gaps, 0.9);
  report["native_min_ms"] = gaps.front();
  report["native_max_ms"] = gaps.back();
  report["native_mean_ms"] = sum / static_cast<double>(gaps.size());
  std::cout << report.dump() << std::endl;
  return outcome->exit_code;
}

}  // namespace
}  // namespace tessaline

int main(int argc, char** argv) { return tessaline::run(argc, argv); }
