#pragma once

// Runs the real wx shell under the test's X server and drives it from a scenario thread: the
// main thread runs the event loop, the scenario waits on it through run_on_main_thread. The
// toolkit can start once per process, so CTest runs every GUI test in a process of its own.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/wx/wx_shell.h"

namespace tessaline::gui {

using namespace std::chrono_literals;

class Driver {
 public:
  explicit Driver(Shell& shell) : shell_(shell) {}
  Shell& shell() { return shell_; }

  // Runs f on the main thread and waits for its result.
  template <typename F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool posted = shell_.run_on_main_thread([promise, f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    });
    if (!posted || future.wait_for(20s) != std::future_status::ready) {
      throw std::runtime_error("the main thread did not answer");
    }
    return future.get();
  }

  // The JSON text of script's value in the window's top frame, or the evaluation's error.
  Result<std::string> eval(const std::string& label, const std::string& script);
  // Evaluates script for its effect; a failing evaluation fails the test.
  void run(const std::string& label, const std::string& script);
  // Polls eval until it gives `expected` (JSON text); false after the timeout.
  bool wait_for_eval(const std::string& label, const std::string& script,
                     const std::string& expected, std::chrono::milliseconds timeout = 10s);
  // Polls cond (run on the main thread) until it holds.
  bool wait_until(std::function<bool()> cond, std::chrono::milliseconds timeout = 10s);

 private:
  Shell& shell_;
};

// Runs `command` (no shell) and returns its standard output; for xdotool and import.
std::string run_tool(const std::vector<std::string>& argv);

// Runs the shell with options, starts scenario on a thread once the loop is ready, and ends the
// loop when the scenario returns. Fails the test if the scenario takes longer than `limit`.
void run_scenario(WxShellOptions options, std::function<void(Driver&)> scenario,
                  std::chrono::seconds limit = 60s);

// A loopback HTTP server with fixed pages, on a free port. Records the paths asked for.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<std::string> requested() const;

 private:
  void serve();

  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requested_;
  bool stopping_ = false;
};

// A tray host (trayer) in a strip at the top left of the screen, for as long as it exists. The
// icon of a tray created meanwhile sits at the left end of the strip.
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The strip's window; "" while the tray host shows none.
  std::string window() const;
  // Presses `button` on the icon, holds it for `held` and lets it go.
  void click(const std::string& button, std::chrono::milliseconds held = 0ms) const;

 private:
  pid_t pid_ = -1;
};

}  // namespace tessaline::gui
