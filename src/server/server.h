#pragma once

// The dashboard server: launch with readiness probe, stop, and the entry points that decide
// whether a launch is needed.
//
// A launch starts the environment's interpreter with the server script and "--no-open", probes
// 127.0.0.1:9222 every 300 ms for up to 40 s, and tries up to three times, 2 s and 4 s apart. A
// server that starts but has not answered within the 40 s is reported and kept: the launch goes
// on watching it and opens the dashboards when it answers after all. The slot's mutex is taken
// to stop, place or query the child only: never across a probe connection or a sleep. The child is started so that it ends with the host, however the host
// ends, and stopping it ends its whole process group (its own children included).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "server/server_slot.h"
#include "settings/data_dir.h"
#include "shell/shell.h"
#include "support/dashboard_address.h"
#include "support/env.h"
#include "support/worker.h"

namespace tessaline {

inline constexpr int kLaunchAttempts = 3;
inline constexpr std::chrono::seconds kProbeWindow{40};
// Also the longest a launch's probe connection may take: a listener that takes no connection
// in that time (its backlog full, say) does not answer.
inline constexpr std::chrono::milliseconds kProbeInterval{300};
// The longest a probe connection may hold the main thread: one frame. A connection on the
// loopback interface is accepted within microseconds, so what takes longer is left to a probe
// with the full limit off the main thread.
inline constexpr std::chrono::milliseconds kMainThreadProbeLimit{16};
inline constexpr std::chrono::milliseconds kReadyCheckInterval{50};
inline constexpr int kReadyChecks = 200;
// A restart waits until no further restart has been asked for during this long, so that a burst
// of access codes restarts the server once.
inline constexpr std::chrono::milliseconds kRestartSettle{300};

// A server that ends by itself after it answered is started again after kFirstRestartPause,
// then twice as long after each further end; kEndsBeforeGivingUp ends within kEndsWindow and the
// host stops trying and shows the server-error screen.
inline constexpr std::chrono::seconds kFirstRestartPause{1};
inline constexpr int kEndsBeforeGivingUp = 3;
// Launches run at most this many at once (a newer one replaces an older one, which ends at its
// next step); this many more wait their turn, and beyond that a launch is refused.
inline constexpr std::size_t kServerThreads = 4;
inline constexpr std::size_t kServerJobsWaiting = 64;
// How often the resume watch looks whether the computer has slept, and how much sleep counts.
inline constexpr std::chrono::seconds kResumeCheckInterval{2};
inline constexpr std::chrono::seconds kLeastSleep{1};
inline constexpr std::chrono::minutes kEndsWindow{5};

// Why the dashboard windows cannot show the dashboard.
enum class ServerDown {
  kRestarting,  // the server ended by itself and is being started again
  kGaveUp,      // it ended kEndsBeforeGivingUp times within kEndsWindow; the host stopped trying
  kPortTaken,   // another program answers on the dashboard's port
};

// What the server tells the dashboard windows besides on_ready. Each runs on the main thread.
struct ServerHooks {
  // The server answers after the host started it anew (after an end of its own, for new access
  // codes, on "Try again", "Open Tessaline"...): the pages shown so far are of the old server.
  // Runs before on_ready.
  std::function<void()> on_started_again;
  // The dashboard is not there: the server ended by itself, or the port is another program's.
  // detail is the error text (empty while restarting).
  std::function<void(ServerDown, const std::string& detail)> on_down;
};

// What one launch ended with (for tests; callers of spawn_launch never see it).
struct LaunchOutcome {
  bool ready = false;  // the dashboards were opened
  // The error the launch reported last; empty after success, except for a server that answered
  // after the time-out had been reported.
  std::string last_error;
  // A newer launch or a restart replaced this one; it ended without a word (no server-error, no
  // windows) and left the slot to the newer launch.
  bool superseded = false;
  // The id of the child that answered (0: none of ours, e.g. the port answered already).
  std::uint64_t child_id = 0;
};

class DashboardServer {
 public:
  // on_ready brings the dashboard windows up once the server answers; it always runs on the main
  // thread. event_loop_ready is read by launch threads and must outlive them (the root owns it).
  // Pauses, the clock and the diagnostics go through env. port is the dashboard's (tests give a
  // free one).
  DashboardServer(Shell& shell, DataDir data_dir, std::filesystem::path resource_dir,
                  std::shared_ptr<ServerSlot> slot, const std::atomic<bool>& event_loop_ready,
                  Env& env, std::function<void()> on_ready,
                  std::uint16_t port = kDashboardPort, ServerHooks hooks = {});

  // The whole launch, on the calling thread: up to three attempts, then either the dashboard
  // windows (on_ready, posted to the main thread) and the setup window hidden, or `server-error`
  // with the last error and the setup window shown and focused. After a time-out the child stays
  // and is watched on: when it answers, the dashboards open as after success; when it ends,
  // `server-error` again with its exit status. Only the current launch reports: one that a newer
  // launch (or a restart asked for since it began) replaced ends silently at its next step, as
  // does one whose child was taken out of the slot. Blocks for about 2 minutes at most, or for
  // as long as a timed-out child runs; never call it on the main thread.
  LaunchOutcome launch_and_open();

  // launch_and_open, then, while the server it started runs, its supervision: the child's end is
  // noticed when it happens (not by asking at intervals); an end the host did not ask for shows
  // the dashboard windows why (hooks.on_down) and starts the server again after a pause of
  // kFirstRestartPause, doubled for each further end, until kEndsBeforeGivingUp ends within
  // kEndsWindow give `server-error` instead. A server the host itself ends (a newer launch, a
  // restart, stop_server at exit) ends the supervision without a word. Returns then; never on
  // the main thread.
  void launch_and_supervise();

  // Starts launch_and_supervise on a thread of its own and returns at once. Any thread.
  void spawn_launch();

  // Asks for a restart (new credentials): the running launch, if any, is replaced at once, and
  // once no further restart has been asked for during kRestartSettle a new launch starts, whose
  // first attempt stops the old server. Restarts asked for in a burst give one new server.
  // Returns at once and never waits for a child; any thread.
  void restart();

  // Brings the application forward: the setup window while setup is pending, otherwise the
  // dashboard windows, starting the server first when nothing answers and no launch is under
  // way (a restart waiting to begin counts as one). After a launch gave up (and none started
  // since, its timed-out child possibly still watched) it starts nothing: the setup window comes
  // forward on its server-error screen (`server-error` with that launch's error). Main thread;
  // holds it for at most kMainThreadProbeLimit.
  void reveal();

  // The body of the commands launch_dashboards and retry_server_launch (they are the same): when
  // the port answers, the dashboard windows come up and the setup window is hidden; while a
  // launch is under way (also one watching a child that timed out) nothing more, as it opens the
  // dashboards itself; otherwise a launch starts. Resolves with null without waiting for the
  // server. Main thread; holds it for at most kMainThreadProbeLimit.
  Result<Json> launch_dashboards();

  // One connection attempt to the dashboard's port; true when it was accepted within
  // kMainThreadProbeLimit. Any thread.
  bool answers() const;

  // Ends the launches, their pauses and the supervision at their next step (a launch never
  // waits long for one); new ones are refused. join waits for them, at most until `deadline`.
  // The run's end calls both once the server was stopped; the last copy of a DashboardServer
  // does the same without a deadline. The owner's thread.
  void stop();
  Status join(Deadline deadline);

  // The machine has woken from sleep: a probe checks the server, and a server that does not
  // answer is dealt with as one that ended by itself (nothing happens when it answers, or while
  // a launch is under way). Returns at once; the check runs on a job of its own. Any thread.
  void after_resume();

  // Starts the resume watch: every kResumeCheckInterval it reads time_asleep (the platform's, or
  // a test's), and once that has grown by kLeastSleep or more the computer has slept and woken,
  // and after_resume runs. Ends with stop(). Any thread, once.
  Status watch_for_resume(std::function<std::chrono::milliseconds()> time_asleep);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaline
