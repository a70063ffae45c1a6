#include "server/server.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "settings/run_log.h"
#include "shell/main_thread.h"
#include "shell/setup_window.h"

namespace tessaline {
namespace {

// How the readiness probe of one attempt ended.
struct Answered {};
struct TimedOut {};
struct Superseded {};
using ProbeEnd = std::variant<Answered, ExitStatus, TimedOut, Superseded>;

ProcessOptions server_process(const DataDir& data_dir, const std::filesystem::path& resource_dir) {
  ProcessOptions options;
  options.program = data_dir.venv_interpreter();
  options.args = {path_text(resource_dir / "src" / "combined_dashboard.py"), "--no-open"};
  options.working_dir = resource_dir;
  options.env = {
      {"LUMENFOLD_CONFIG", path_text(data_dir.config())},
      {"LUMENFOLD_ENV", path_text(data_dir.env())},
      {"LUMENFOLD_DATA", path_text(data_dir.root())},
      {"PYTHONPYCACHEPREFIX", path_text(data_dir.pycache())},
  };
  options.stdin_mode = StreamMode::kInherit;
  // The server's own output goes to server.log (see with_server_log); without the log, nowhere.
  options.stdout_mode = StreamMode::kNull;
  options.stderr_mode = StreamMode::kNull;
  // A server left behind would hold the port and make every later start "succeed" against a
  // stale dashboard, so the child ends with the host even when the host is killed.
  options.lifetime = ChildLifetime::kEndsWithHost;
  return options;
}

// Starts the attempt's section of server.log and sends the child's output there. When the log
// cannot be written the server still starts, its output going nowhere.
ProcessOptions with_server_log(ProcessOptions options, const DataDir& data_dir, int attempt,
                               Env& env) {
  Result<std::uintmax_t> begun = begin_run_log(
      data_dir.server_log(), "dashboard server start (attempt " + std::to_string(attempt) + "/" +
                                 std::to_string(kLaunchAttempts) + ")");
  if (!begun) {
    env.log(LogTag::kShell, "couldn't write server.log: " + begun.error());
    return options;
  }
  options.output_file = data_dir.server_log();
  options.stdout_mode = StreamMode::kAppendToFile;
  options.stderr_mode = StreamMode::kAppendToFile;
  return options;
}

}  // namespace

void stop_server(ServerSlot::Lock& slot) {
  std::optional<Process>& child = slot.child();
  if (!child) return;
  // A child that has already ended cannot be terminated; the wait still collects it.
  (void)child->terminate();
  (void)child->wait();
  child.reset();
}

// Everything a launch thread needs, shared between the DashboardServer and its launch threads.
struct DashboardServer::State : std::enable_shared_from_this<State> {
  State(Shell& s, DataDir d, std::filesystem::path r, std::shared_ptr<ServerSlot> sl,
        const std::atomic<bool>& ready, Env& e, std::function<void()> on_ready_fn,
        std::uint16_t p)
      : shell(s),
        data_dir(std::move(d)),
        resource_dir(std::move(r)),
        slot(std::move(sl)),
        event_loop_ready(ready),
        env(e),
        on_ready(std::move(on_ready_fn)),
        port(p) {}

  Shell& shell;
  const DataDir data_dir;
  const std::filesystem::path resource_dir;
  const std::shared_ptr<ServerSlot> slot;
  const std::atomic<bool>& event_loop_ready;
  Env& env;
  const std::function<void()> on_ready;
  const std::uint16_t port;

  // The error of the last launch when it gave up; empty while none has, or once a launch has
  // started since. Guarded by failure_mutex.
  std::mutex failure_mutex;
  std::string failed_launch_error;

  // Counts launches and restart requests. A launch is current while the count is still the one
  // it took when it began; a newer launch or a restart request replaces it.
  std::atomic<std::uint64_t> generation{0};

  // The restart waiting for its burst to settle: when it may begin, and whether a thread waits
  // for that. Guarded by restart_mutex.
  std::mutex restart_mutex;
  std::chrono::steady_clock::time_point restart_due{};
  bool restart_waiting = false;

  LaunchOutcome launch_and_open();
  ProbeEnd probe_until_ready(std::uint64_t launch);
  bool superseded(std::uint64_t launch) const { return generation.load() != launch; }
  void request_restart();
  void restart_when_settled();
  void post_on_ready() {
    (void)post_to_main(shell, shared_from_this(), [](State& state) { state.on_ready(); });
  }
  void spawn_launch() {
    try {
      std::thread([self = shared_from_this()] { (void)self->launch_and_open(); }).detach();
    } catch (const std::system_error& e) {
      env.log(LogTag::kShell, std::string("couldn't start the server launch: ") + e.what());
    }
  }
};

// Probes until the port answers, the slot's child is found ended, or the window has passed. The
// slot's lock is held only for the non-waiting exit query.
ProbeEnd DashboardServer::State::probe_until_ready(std::uint64_t launch) {
  const auto deadline = env.now() + kProbeWindow;
  while (env.now() < deadline) {
    if (superseded(launch)) return Superseded{};
    if (probe_loopback(port)) return Answered{};
    {
      ServerSlot::Lock lock = slot->lock();
      std::optional<Process>& child = lock.child();
      if (child) {
        Result<std::optional<ExitStatus>> polled = child->try_wait();
        if (polled && polled.value()) {
          const ExitStatus status = *polled.value();
          child.reset();
          return status;
        }
      }
    }
    env.sleep(kProbeInterval);
  }
  return TimedOut{};
}

LaunchOutcome DashboardServer::State::launch_and_open() {
  const std::uint64_t launch = generation.fetch_add(1) + 1;
  const ProcessOptions options = server_process(data_dir, resource_dir);
  {
    std::lock_guard lock(failure_mutex);
    failed_launch_error.clear();
  }
  std::string last_error;
  bool ready = false;
  // The child of the last attempt, while it may still be running.
  std::optional<std::uint64_t> started_id;
  // A replaced launch leaves the slot to the newer one: whatever child it holds is the newer
  // launch's to stop.
  const LaunchOutcome replaced{false, {}, true};
  for (int attempt = 1; attempt <= kLaunchAttempts; ++attempt) {
    if (attempt > 1) {
      if (superseded(launch)) return replaced;
      env.log(LogTag::kShell, "Server start failed (" + last_error +
                                  ") \u2014 retrying (attempt " + std::to_string(attempt) + "/" +
                                  std::to_string(kLaunchAttempts) + ").");
      env.sleep(std::chrono::seconds(2 * (attempt - 1)));
    }
    {
      ServerSlot::Lock lock = slot->lock();
      // Checked under the lock: a replaced launch must not end the newer launch's child.
      if (superseded(launch)) return replaced;
      stop_server(lock);
      Result<Process> started =
          Process::start(with_server_log(options, data_dir, attempt, env));
      if (!started) {
        last_error = "Failed to start combined_dashboard.py: " + started.error();
        continue;
      }
      started_id = started->id();
      lock.child() = std::move(started.value());
    }
    const ProbeEnd end = probe_until_ready(launch);
    if (std::holds_alternative<Superseded>(end)) return replaced;
    if (std::holds_alternative<Answered>(end)) {
      ready = true;
      break;
    }
    if (const ExitStatus* status = std::get_if<ExitStatus>(&end)) {
      started_id.reset();
      last_error = "the server process exited during startup (" + status->text() + ")";
      continue;
    }
    // A server that runs but never answers gets no further attempt (it would only wait another
    // 40 s); it is ended below with the launch.
    last_error = "the server didn't respond on port " + std::to_string(port) + " within " +
                 std::to_string(kProbeWindow.count()) + " seconds";
    break;
  }

  // Window requests from a launch thread go through the main thread, the only one allowed to
  // touch windows.
  Shell& s = shell;
  if (superseded(launch)) return replaced;
  if (!ready) {
    // A launch that gives up ends the child it started, so that nothing holds the port and
    // "Open Tessaline" knows there is no launch under way. A newer launch's child is left alone.
    if (started_id) {
      ServerSlot::Lock lock = slot->lock();
      if (lock.child() && lock.child()->id() == *started_id) stop_server(lock);
    }
    {
      std::lock_guard lock(failure_mutex);
      failed_launch_error = last_error;
    }
    env.log(LogTag::kShell, "Server failed to start: " + last_error);
    (void)shell.emit("server-error", Json(last_error));
    (void)shell.run_on_main_thread([&s] { (void)bring_setup_window_forward(s); });
    return LaunchOutcome{false, last_error};
  }

  for (int check = 0; check < kReadyChecks && !event_loop_ready.load(); ++check) {
    env.sleep(kReadyCheckInterval);
  }
  if (superseded(launch)) return replaced;
  post_on_ready();
  (void)shell.run_on_main_thread([&s] { hide_setup_window(s); });
  return LaunchOutcome{true, {}};
}

DashboardServer::DashboardServer(Shell& shell, DataDir data_dir, std::filesystem::path resource_dir,
                                 std::shared_ptr<ServerSlot> slot,
                                 const std::atomic<bool>& event_loop_ready, Env& env,
                                 std::function<void()> on_ready, std::uint16_t port)
    : state_(std::make_shared<State>(shell, std::move(data_dir), std::move(resource_dir),
                                     std::move(slot), event_loop_ready, env, std::move(on_ready),
                                     port)) {}

LaunchOutcome DashboardServer::launch_and_open() { return state_->launch_and_open(); }

void DashboardServer::spawn_launch() { state_->spawn_launch(); }

void DashboardServer::State::request_restart() {
  // The launch under way (if any) is for the old credentials: it ends silently from now on.
  generation.fetch_add(1);
  std::lock_guard lock(restart_mutex);
  restart_due = env.now() + kRestartSettle;
  if (restart_waiting) return;
  try {
    std::thread([self = shared_from_this()] { self->restart_when_settled(); }).detach();
    restart_waiting = true;
  } catch (const std::system_error& e) {
    env.log(LogTag::kShell, std::string("couldn't start the server launch: ") + e.what());
  }
}

void DashboardServer::State::restart_when_settled() {
  for (;;) {
    std::chrono::steady_clock::duration left;
    {
      std::lock_guard lock(restart_mutex);
      left = restart_due - env.now();
      // A request from now on waits on a thread of its own, for a launch after this one.
      if (left <= std::chrono::steady_clock::duration::zero()) {
        restart_waiting = false;
        break;
      }
    }
    env.sleep(std::max(std::chrono::ceil<std::chrono::milliseconds>(left),
                       std::chrono::milliseconds(1)));
  }
  // Its first attempt stops the old server, on this thread.
  (void)launch_and_open();
}

void DashboardServer::restart() { state_->request_restart(); }

void DashboardServer::reveal() {
  State& state = *state_;
  if (!path_exists(state.data_dir.setup_complete())) {
    (void)bring_setup_window_forward(state.shell);
    return;
  }
  if (answers()) {
    state.post_on_ready();
    return;
  }
  {
    // A launch that holds the slot is stopping the old child or placing its own: one is under
    // way, and the main thread does not wait for it.
    std::optional<ServerSlot::Lock> held = state.slot->try_lock();
    if (!held) return;
    ServerSlot::Lock& lock = *held;
    std::optional<Process>& child = lock.child();
    if (child) {
      Result<std::optional<ExitStatus>> polled = child->try_wait();
      // Still running: a launch is probing it and brings the windows up itself.
      if (polled && !polled.value()) return;
    }
    stop_server(lock);
  }
  // After a launch gave up, the setup window's server-error screen says why and offers "Try
  // again"; the practitioner decides, rather than each click starting two more minutes of
  // attempts behind their back.
  std::string failure;
  {
    std::lock_guard lock(state.failure_mutex);
    failure = state.failed_launch_error;
  }
  if (!failure.empty()) {
    (void)state.shell.emit("server-error", Json(failure));
    (void)bring_setup_window_forward(state.shell);
    return;
  }
  state.spawn_launch();
}

Result<Json> DashboardServer::launch_dashboards() {
  if (!answers()) {
    state_->spawn_launch();
    return Json(nullptr);
  }
  state_->post_on_ready();
  hide_setup_window(state_->shell);
  return Json(nullptr);
}

bool DashboardServer::answers() const { return probe_loopback(state_->port); }

}  // namespace tessaline
