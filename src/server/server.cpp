#include "server/server.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "settings/run_log.h"
#include "shell/main_thread.h"
#include "shell/setup_window.h"
#include "support/worker.h"

namespace tessaline {
namespace {

// See report_port_taken_by.
constexpr std::chrono::seconds kFailureRepeatPause{2};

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
        std::uint16_t p, ServerHooks h)
      : shell(s),
        data_dir(std::move(d)),
        resource_dir(std::move(r)),
        slot(std::move(sl)),
        event_loop_ready(ready),
        env(e),
        on_ready(std::move(on_ready_fn)),
        port(p),
        hooks(std::move(h)) {}

  Shell& shell;
  const DataDir data_dir;
  const std::filesystem::path resource_dir;
  const std::shared_ptr<ServerSlot> slot;
  const std::atomic<bool>& event_loop_ready;
  Env& env;
  const std::function<void()> on_ready;
  const std::uint16_t port;
  const ServerHooks hooks;

  // Launches and their supervision, each a job of the pool: launches may overlap (a newer one
  // replaces an older one, which ends at its next step), and only the current one watches a
  // server. Restarts and the check after sleep are jobs too.
  WorkerPool jobs{env, "dashboard server", kServerThreads, kServerJobsWaiting};
  Worker resume_watch{env, "resume watch"};
  // Requested by stop(): every launch, pause and watch ends at its next step.
  StopSignal stopped;
  // The end the current supervision waits for; cancelled when a newer launch or a restart
  // begins, or at stop(). Guarded by watch_mutex.
  std::mutex watch_mutex;
  std::shared_ptr<ExitSignal> watching;
  void stop_watching() {
    std::lock_guard lock(watch_mutex);
    if (watching) watching->cancel();
  }
  // A pause of a job, cut short by stop().
  void pause(std::chrono::milliseconds length) { (void)env.sleep_or_stop(length, stopped); }

  // Counts launches and restart requests. A launch is current while the count is still the one
  // it took when it began; a newer launch or a restart request replaces it.
  std::atomic<std::uint64_t> generation{0};

  // Guarded by status_mutex: the launch that has begun and not yet ended (0: none), and the
  // error of the last launch that gave up (empty while none has, or once a launch has begun
  // since, or once the child of a launch that timed out has answered after all). A launch that
  // timed out has given up and still runs: it watches its child.
  std::mutex status_mutex;
  std::uint64_t running_launch = 0;
  std::string failed_launch_error;
  // When the server ended by itself, within the last kEndsWindow; "Try again" clears them.
  std::deque<std::chrono::steady_clock::time_point> ends;

  // The restart waiting for its burst to settle: when it may begin, and whether a thread waits
  // for that. Guarded by restart_mutex, which is taken before status_mutex where both are held.
  std::mutex restart_mutex;
  std::chrono::steady_clock::time_point restart_due{};
  bool restart_waiting = false;

  // How a launch begins: at once, or (where the caller's own probe may have been cut short on
  // the main thread) only once a probe with the full limit found nothing answering.
  enum class Start { kAtOnce, kUnlessAnswering };

  std::uint64_t begin_launch();
  LaunchOutcome run_launch(std::uint64_t launch, Start start);
  ProbeEnd probe_until_ready(std::uint64_t launch, std::uint64_t child_id,
                             std::optional<std::chrono::steady_clock::time_point> deadline);
  bool superseded(std::uint64_t launch) const {
    return generation.load() != launch || stopped.requested();
  }
  bool launch_under_way();
  // Whether the launch ends with its failure, or goes on watching the child that timed out.
  enum class AfterFailure { kEnd, kWatchChild };
  void report_failure(std::uint64_t launch, const std::string& error, AfterFailure after);
  // Whether the dashboard's server was started anew by the launch that opens the dashboards.
  enum class Started { kAnew, kAlreadyAnswering };
  void open_dashboards(std::uint64_t launch, Started started);
  void launch_and_supervise(std::uint64_t launch, Start start);
  std::optional<ExitStatus> watch_child(std::uint64_t launch, std::uint64_t child_id);
  // The server of `launch` is gone without the host asking (`why`): counts the end, tells the
  // windows, and gives the launch that starts it again after its pause, or 0 when the host gives
  // up (or a newer launch took over).
  std::uint64_t after_end(std::uint64_t launch, const std::string& why);
  std::optional<std::string> port_taken();
  // The port is another program's: the setup window's server-error screen and the dashboard
  // windows say so. Any thread.
  void report_port_taken(const std::string& text) {
    {
      std::lock_guard lock(status_mutex);
      failed_launch_error = text;
    }
    env.log(LogTag::kShell, "Server failed to start: " + text);
    (void)shell.emit("server-error", Json(text));
    Shell& s = shell;
    (void)shell.run_on_main_thread([&s] { (void)bring_setup_window_forward(s); });
    post_down(ServerDown::kPortTaken, text);
  }
  void check_after_resume();
  // A launch found the port taken. Found at the first probe, this can be moments after the
  // start, before the setup page listens: the event goes out again after a pause while it is
  // still the failure to show.
  void report_port_taken_by(std::uint64_t launch, const std::string& text) {
    report_failure(launch, text, AfterFailure::kEnd);
    post_down(ServerDown::kPortTaken, text);
    pause(kFailureRepeatPause);
    {
      std::lock_guard lock(status_mutex);
      if (failed_launch_error != text || generation.load() != launch) return;
    }
    (void)shell.emit("server-error", Json(text));
  }
  // The state is held weakly: a job's thread must never hold its last reference.
  template <typename Task>
  void post(Task task) {
    (void)post_to_main(shell, weak_from_this(), std::move(task));
  }
  void post_down(ServerDown down, const std::string& detail) {
    if (!hooks.on_down) return;
    post([down, detail](State& state) { state.hooks.on_down(down, detail); });
  }
  void request_restart();
  void restart_when_settled();
  bool answers(std::chrono::milliseconds limit) const { return probe_loopback(port, limit); }
  void post_on_ready() {
    post([](State& state) { state.on_ready(); });
  }
  void spawn_launch(Start start = Start::kAtOnce) {
    // Begun here rather than on the thread, so that a caller right after this one finds the
    // launch under way.
    start_thread(begin_launch(), start);
  }
  void start_thread(std::uint64_t launch, Start start) {
    // The pool outlives its jobs (stop() and join() in ~State), so they hold the state plainly.
    Status submitted =
        jobs.submit([this, launch, start](const StopSignal&) { launch_and_supervise(launch, start); });
    if (!submitted) {
      env.log(LogTag::kShell, "couldn't start the server launch: " + submitted.error());
      std::lock_guard lock(status_mutex);
      if (running_launch == launch) running_launch = 0;
    }
  }
  ~State() {
    stop();
    (void)jobs.join(Deadline::max());
  }
  void stop() {
    stopped.request();
    jobs.stop();
    resume_watch.stop();
    stop_watching();
  }
};

// The port answers; whose is it? A listener that is the host or a process it started (the
// dashboard server, or the server of a launch being replaced) is ours; so is one the system does
// not name while our server runs. Otherwise the practitioner's text, with the program's name and
// id where the system tells them. Reads the system's process table: a few milliseconds.
std::optional<std::string> DashboardServer::State::port_taken() {
  const std::optional<ListeningProcess> owner = port_listener(port);
  if (owner) {
    if (is_same_or_descendant(owner->pid, current_process_id())) return std::nullopt;
  } else {
    // A launch that holds the slot is placing its child: counted as running.
    std::optional<ServerSlot::Lock> held = slot->try_lock();
    if (!held) return std::nullopt;
    std::optional<Process>& child = held->child();
    if (child) {
      Result<std::optional<ExitStatus>> polled = child->try_wait();
      if (polled && !polled.value()) return std::nullopt;
    }
  }
  std::string text = "Another program is using port " + std::to_string(port);
  if (owner) {
    text += " (" + (owner->name.empty() ? std::string() : owner->name + ", ") + "process " +
            std::to_string(owner->pid) + ")";
  }
  return text + ".";
}

std::uint64_t DashboardServer::State::begin_launch() {
  std::uint64_t launch = 0;
  {
    std::lock_guard lock(status_mutex);
    launch = generation.fetch_add(1) + 1;
    running_launch = launch;
    failed_launch_error.clear();
  }
  // The supervision of the server before ends: this launch takes the server over (or ends it).
  stop_watching();
  return launch;
}

// A launch is under way while the current one has not ended, or a restart waits to begin one.
bool DashboardServer::State::launch_under_way() {
  {
    std::lock_guard lock(restart_mutex);
    if (restart_waiting) return true;
  }
  std::lock_guard lock(status_mutex);
  return running_launch != 0 && running_launch == generation.load();
}

// Probes until the port answers, the child is found ended, or the deadline has passed (without
// one: for as long as the child runs). The slot's lock is held only for the non-waiting exit
// query. A slot that no longer holds this launch's child (stopped at exit, replaced) ends the
// probe as a newer launch does.
ProbeEnd DashboardServer::State::probe_until_ready(
    std::uint64_t launch, std::uint64_t child_id,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (!deadline || env.now() < *deadline) {
    if (superseded(launch)) return Superseded{};
    if (answers(kProbeInterval)) return Answered{};
    {
      ServerSlot::Lock lock = slot->lock();
      std::optional<Process>& child = lock.child();
      if (!child || child->id() != child_id) return Superseded{};
      Result<std::optional<ExitStatus>> polled = child->try_wait();
      if (polled && polled.value()) {
        const ExitStatus status = *polled.value();
        child.reset();
        return status;
      }
    }
    pause(kProbeInterval);
  }
  return TimedOut{};
}

// The launch's failure goes to the setup window (`server-error`, then the window forward) unless
// a newer launch has begun meanwhile. A launch that ends is no longer under way from the moment
// its failure is known, so that "Try again" on the error screen starts a launch.
void DashboardServer::State::report_failure(std::uint64_t launch, const std::string& error,
                                            AfterFailure after) {
  {
    std::lock_guard lock(status_mutex);
    if (superseded(launch)) return;
    failed_launch_error = error;
    if (after == AfterFailure::kEnd && running_launch == launch) running_launch = 0;
  }
  env.log(LogTag::kShell, "Server failed to start: " + error);
  (void)shell.emit("server-error", Json(error));
  // Window requests from a launch thread go through the main thread, the only one allowed to
  // touch windows.
  Shell& s = shell;
  (void)shell.run_on_main_thread([&s] { (void)bring_setup_window_forward(s); });
}

void DashboardServer::State::open_dashboards(std::uint64_t launch, Started started) {
  for (int check = 0; check < kReadyChecks && !event_loop_ready.load(); ++check) {
    pause(kReadyCheckInterval);
  }
  {
    std::lock_guard lock(status_mutex);
    if (superseded(launch)) return;
    running_launch = 0;
    failed_launch_error.clear();
  }
  // Pages shown so far are of the server before: every window loads its page again first.
  if (started == Started::kAnew && hooks.on_started_again) {
    post([](State& state) { state.hooks.on_started_again(); });
  }
  post_on_ready();
  Shell& s = shell;
  (void)shell.run_on_main_thread([&s] { hide_setup_window(s); });
}

LaunchOutcome DashboardServer::State::run_launch(std::uint64_t launch, Start start) {
  // A replaced launch leaves the slot to the newer one: whatever child it holds is the newer
  // launch's to stop.
  const LaunchOutcome replaced{false, {}, true};
  // However the launch ends, it is no longer under way.
  struct Ended {
    State& state;
    const std::uint64_t launch;
    ~Ended() {
      std::lock_guard lock(state.status_mutex);
      if (state.running_launch == launch) state.running_launch = 0;
    }
  } ended{*this, launch};
  if (start == Start::kUnlessAnswering && answers(kProbeInterval)) {
    if (superseded(launch)) return replaced;
    if (std::optional<std::string> taken = port_taken()) {
      report_port_taken_by(launch, *taken);
      return LaunchOutcome{false, *taken};
    }
    // A server of ours that runs is watched by this launch from now on.
    std::uint64_t running = 0;
    {
      ServerSlot::Lock lock = slot->lock();
      if (lock.child()) {
        Result<std::optional<ExitStatus>> polled = lock.child()->try_wait();
        if (polled && !polled.value()) running = lock.child()->id();
      }
    }
    open_dashboards(launch, Started::kAlreadyAnswering);
    return superseded(launch) ? replaced : LaunchOutcome{true, {}, false, running};
  }

  const ProcessOptions options = server_process(data_dir, resource_dir);
  std::string last_error;
  bool ready = false;
  bool timed_out = false;
  // The child of the last attempt.
  std::uint64_t child_id = 0;
  for (int attempt = 1; attempt <= kLaunchAttempts; ++attempt) {
    if (attempt > 1) {
      if (superseded(launch)) return replaced;
      env.log(LogTag::kShell, "Server start failed (" + last_error +
                                  ") \u2014 retrying (attempt " + std::to_string(attempt) + "/" +
                                  std::to_string(kLaunchAttempts) + ").");
      pause(std::chrono::seconds(2 * (attempt - 1)));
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
      child_id = started->id();
      lock.child() = std::move(started.value());
    }
    const ProbeEnd end = probe_until_ready(launch, child_id, env.now() + kProbeWindow);
    if (std::holds_alternative<Superseded>(end)) return replaced;
    if (std::holds_alternative<Answered>(end)) {
      ready = true;
      break;
    }
    if (const ExitStatus* status = std::get_if<ExitStatus>(&end)) {
      last_error = "the server process exited during startup (" + status->text() + ")";
      continue;
    }
    // A server that runs but never answers gets no further attempt (it would only wait another
    // 40 s).
    last_error = "the server didn't respond on port " + std::to_string(port) + " within " +
                 std::to_string(kProbeWindow.count()) + " seconds";
    timed_out = true;
    break;
  }

  if (superseded(launch)) return replaced;
  if (!ready) {
    if (!timed_out) {
      report_failure(launch, last_error, AfterFailure::kEnd);
      return LaunchOutcome{false, last_error};
    }
    report_failure(launch, last_error, AfterFailure::kWatchChild);
    // The child keeps running, as a server that is only slow needs: it is watched on, and when
    // it answers after all the dashboards come up without anyone asking again. "Try again" and
    // "Open Tessaline" meanwhile start nothing over it (see launch_dashboards and reveal).
    const ProbeEnd later = probe_until_ready(launch, child_id, std::nullopt);
    if (std::holds_alternative<Superseded>(later)) return replaced;
    if (const ExitStatus* status = std::get_if<ExitStatus>(&later)) {
      last_error = "the server process exited during startup (" + status->text() + ")";
      report_failure(launch, last_error, AfterFailure::kEnd);
      return LaunchOutcome{false, last_error};
    }
    env.log(LogTag::kShell, "Server answered after the time-out; opening the dashboards.");
  }

  // Another program may hold the port, our child failing to listen: the windows would stay blank.
  if (std::optional<std::string> taken = port_taken()) {
    {
      ServerSlot::Lock lock = slot->lock();
      if (superseded(launch)) return replaced;
      if (lock.child() && lock.child()->id() == child_id) stop_server(lock);
    }
    report_port_taken_by(launch, *taken);
    return LaunchOutcome{false, *taken};
  }
  open_dashboards(launch, Started::kAnew);
  if (superseded(launch)) return replaced;
  return LaunchOutcome{true, timed_out ? last_error : std::string(), false, child_id};
}

DashboardServer::DashboardServer(Shell& shell, DataDir data_dir, std::filesystem::path resource_dir,
                                 std::shared_ptr<ServerSlot> slot,
                                 const std::atomic<bool>& event_loop_ready, Env& env,
                                 std::function<void()> on_ready, std::uint16_t port,
                                 ServerHooks hooks)
    : state_(std::make_shared<State>(shell, std::move(data_dir), std::move(resource_dir),
                                     std::move(slot), event_loop_ready, env, std::move(on_ready),
                                     port, std::move(hooks))) {}

LaunchOutcome DashboardServer::launch_and_open() {
  return state_->run_launch(state_->begin_launch(), State::Start::kAtOnce);
}

void DashboardServer::launch_and_supervise() {
  state_->launch_and_supervise(state_->begin_launch(), State::Start::kAtOnce);
}

void DashboardServer::spawn_launch() { state_->spawn_launch(); }

// Blocks until the child ends; the end is signalled by the system, not polled for. The slot's
// lock is held only to make the signal and, after the end, to collect the child.
std::optional<ExitStatus> DashboardServer::State::watch_child(std::uint64_t launch,
                                                              std::uint64_t child_id) {
  std::shared_ptr<ExitSignal> signal;
  {
    ServerSlot::Lock lock = slot->lock();
    std::optional<Process>& child = lock.child();
    if (superseded(launch) || !child || child->id() != child_id) return std::nullopt;
    Result<std::shared_ptr<ExitSignal>> made = child->exit_signal();
    if (!made) {
      env.log(LogTag::kShell, "couldn't watch the dashboard server: " + made.error());
      return std::nullopt;
    }
    signal = std::move(made.value());
  }
  {
    std::lock_guard lock(watch_mutex);
    watching = signal;
  }
  // A newer launch, a restart or stop() may have begun before the signal was in place.
  if (!superseded(launch)) (void)signal->wait();
  {
    std::lock_guard lock(watch_mutex);
    if (watching == signal) watching.reset();
  }
  ServerSlot::Lock lock = slot->lock();
  std::optional<Process>& child = lock.child();
  // Stopped by the host (a newer launch, a restart, the exit) rather than ended by itself.
  if (superseded(launch) || !child || child->id() != child_id) return std::nullopt;
  // It has ended: the wait only collects it.
  Result<ExitStatus> status = child->wait();
  child.reset();
  return status ? status.value() : ExitStatus{};
}

std::uint64_t DashboardServer::State::after_end(std::uint64_t launch, const std::string& why) {
  std::size_t count = 0;
  {
    std::lock_guard lock(status_mutex);
    if (superseded(launch)) return 0;
    const auto now = env.now();
    while (!ends.empty() && now - ends.front() >= kEndsWindow) ends.pop_front();
    ends.push_back(now);
    count = ends.size();
  }
  if (count >= static_cast<std::size_t>(kEndsBeforeGivingUp)) {
    const std::string error = "the server stopped " + std::to_string(count) + " times within " +
                              std::to_string(kEndsWindow.count()) + " minutes (" + why + ")";
    report_failure(launch, error, AfterFailure::kEnd);
    post_down(ServerDown::kGaveUp, error);
    return 0;
  }
  const std::chrono::seconds backoff = kFirstRestartPause * (1 << (count - 1));
  env.log(LogTag::kShell, "The dashboard server stopped (" + why + "); starting it again in " +
                              std::to_string(backoff.count()) + " s.");
  post_down(ServerDown::kRestarting, "");
  std::uint64_t next = 0;
  {
    // A restart asked for meanwhile starts the server itself.
    std::lock_guard lock(restart_mutex);
    if (superseded(launch) || restart_waiting) return 0;
    // Under way from now on, so that "Open Tessaline" or "Try again" during the pause start
    // nothing beside it.
    next = begin_launch();
  }
  pause(backoff);
  return next;
}

void DashboardServer::State::launch_and_supervise(std::uint64_t launch, Start start) {
  while (launch != 0) {
    const LaunchOutcome outcome = run_launch(launch, start);
    if (!outcome.ready || outcome.child_id == 0) return;
    const std::optional<ExitStatus> end = watch_child(launch, outcome.child_id);
    if (!end) return;
    launch = after_end(launch, end->text());
    start = Start::kAtOnce;
  }
}

void DashboardServer::State::request_restart() {
  std::lock_guard lock(restart_mutex);
  // The launch under way (if any) is for the old credentials: it ends silently from now on.
  generation.fetch_add(1);
  restart_due = env.now() + kRestartSettle;
  stop_watching();
  if (restart_waiting) return;
  Status submitted = jobs.submit([this](const StopSignal&) { restart_when_settled(); });
  if (!submitted) {
    env.log(LogTag::kShell, "couldn't start the server launch: " + submitted.error());
    return;
  }
  restart_waiting = true;
}

void DashboardServer::State::restart_when_settled() {
  std::uint64_t launch = 0;
  for (;;) {
    std::chrono::steady_clock::duration left;
    {
      std::lock_guard lock(restart_mutex);
      left = restart_due - env.now();
      // A request from now on waits on a thread of its own, for a launch after this one. The
      // launch begins under the same lock, so that no one sees neither the restart waiting nor
      // its launch under way.
      if (stopped.requested()) {
        restart_waiting = false;
        return;
      }
      if (left <= std::chrono::steady_clock::duration::zero()) {
        restart_waiting = false;
        launch = begin_launch();
        break;
      }
    }
    pause(std::max(std::chrono::ceil<std::chrono::milliseconds>(left),
                       std::chrono::milliseconds(1)));
  }
  // Its first attempt stops the old server, on this thread.
  launch_and_supervise(launch, Start::kAtOnce);
}

void DashboardServer::restart() { state_->request_restart(); }

void DashboardServer::stop() { state_->stop(); }

Status DashboardServer::join(Deadline deadline) {
  if (Status joined = state_->jobs.join(deadline); !joined) return joined;
  return state_->resume_watch.join(deadline);
}

Status DashboardServer::watch_for_resume(std::function<std::chrono::milliseconds()> time_asleep) {
  State& state = *state_;
  return state.resume_watch.start([&state, time_asleep = std::move(time_asleep)](
                                      const StopSignal& stop) {
    std::chrono::milliseconds asleep = time_asleep();
    while (state.env.sleep_or_stop(kResumeCheckInterval, stop)) {
      const std::chrono::milliseconds now_asleep = time_asleep();
      if (now_asleep - asleep >= kLeastSleep) {
        state.env.log(LogTag::kShell, "The computer woke from sleep; checking the dashboard server.");
        Status submitted =
            state.jobs.submit([&state](const StopSignal&) { state.check_after_resume(); });
        if (!submitted) {
          state.env.log(LogTag::kShell, "couldn't check the dashboard server: " + submitted.error());
        }
      }
      asleep = now_asleep;
    }
  });
}

void DashboardServer::after_resume() {
  State& state = *state_;
  Status submitted = state.jobs.submit([&state](const StopSignal&) { state.check_after_resume(); });
  if (!submitted) state.env.log(LogTag::kShell, "couldn't check the dashboard server: " + submitted.error());
}

void DashboardServer::State::check_after_resume() {
  State& state = *this;
  if (!path_exists(state.data_dir.setup_complete())) return;
  if (state.answers(kProbeInterval)) return;
  // A launch under way (also one waiting out a pause after an end, or a restart waiting to
  // begin) brings the server up itself; after the host gave up, the error screen is shown.
  if (state.launch_under_way()) return;
  const std::uint64_t current = state.generation.load();
  {
    std::lock_guard lock(state.status_mutex);
    if (!state.failed_launch_error.empty()) return;
  }
  {
    ServerSlot::Lock lock = state.slot->lock();
    if (!lock.child()) return;  // no server of ours was running
    // Its supervision sees it stopped by the host and ends without a word; this takes over.
    stop_server(lock);
  }
  const std::uint64_t next =
      state.after_end(current, "it did not answer after the computer woke from sleep");
  if (next != 0) state.launch_and_supervise(next, State::Start::kAtOnce);
}

void DashboardServer::reveal() {
  State& state = *state_;
  if (!path_exists(state.data_dir.setup_complete())) {
    (void)bring_setup_window_forward(state.shell);
    return;
  }
  if (state.answers(kMainThreadProbeLimit)) {
    if (std::optional<std::string> taken = state.port_taken()) {
      state.report_port_taken(*taken);
      return;
    }
    state.post_on_ready();
    return;
  }
  // A restart waiting for its burst of access codes to settle starts the server itself.
  {
    std::lock_guard lock(state.restart_mutex);
    if (state.restart_waiting) return;
  }
  // After a launch gave up, the setup window's server-error screen says why and offers "Try
  // again"; the practitioner decides, rather than each click starting two more minutes of
  // attempts behind their back. A child that timed out is still watched meanwhile.
  std::string failure;
  {
    std::lock_guard lock(state.status_mutex);
    failure = state.failed_launch_error;
  }
  if (!failure.empty()) {
    (void)state.shell.emit("server-error", Json(failure));
    (void)bring_setup_window_forward(state.shell);
    return;
  }
  // A launch under way brings the windows up itself.
  if (state.launch_under_way()) return;
  {
    // A launch that holds the slot is stopping the old child or placing its own: one is under
    // way, and the main thread does not wait for it.
    std::optional<ServerSlot::Lock> held = state.slot->try_lock();
    if (!held) return;
    ServerSlot::Lock& lock = *held;
    std::optional<Process>& child = lock.child();
    if (child) {
      Result<std::optional<ExitStatus>> polled = child->try_wait();
      if (polled && !polled.value()) return;
    }
    stop_server(lock);
  }
  // The probe above had a frame's time; the launch probes again with the full limit first.
  state.spawn_launch(State::Start::kUnlessAnswering);
}

Result<Json> DashboardServer::launch_dashboards() {
  State& state = *state_;
  if (state.answers(kMainThreadProbeLimit)) {
    if (std::optional<std::string> taken = state.port_taken()) {
      state.report_port_taken(*taken);
      return Json(nullptr);
    }
    state.post_on_ready();
    hide_setup_window(state.shell);
    return Json(nullptr);
  }
  // A launch under way, a child that timed out and is still watched included, brings the
  // windows up itself when its server answers; starting over would only end a server that may
  // be about to answer. Asked again, the practitioner sees the launch as under way again rather
  // than its last failure.
  {
    // "Try again" after the server kept ending starts counting its ends afresh.
    std::lock_guard lock(state.status_mutex);
    state.ends.clear();
  }
  if (state.launch_under_way()) {
    std::lock_guard lock(state.status_mutex);
    state.failed_launch_error.clear();
    return Json(nullptr);
  }
  // The probe above had a frame's time; the launch probes again with the full limit first.
  state.spawn_launch(State::Start::kUnlessAnswering);
  return Json(nullptr);
}

bool DashboardServer::answers() const { return state_->answers(kMainThreadProbeLimit); }

}  // namespace tessaline
