// The launcher with a real update: a copy of the program (the real launcher and a stand-in host
// module) in a temporary program folder is updated from a loopback HTTPS server with a signed new
// version (its launcher built as the next version), which then starts; a new version that cannot
// start gives way to the old one; one whose start was cut short from outside is tried again; one
// whose launcher does not run is not switched to.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "support/lines.h"
#include "update/manifest.h"
#include "update/program_folder.h"
#include "update/testing/release_fixture.h"
#include "update/update_service.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOld = "0.1.1078";
// The version the next-version launcher was built as.
constexpr const char* kNew = TESSALINE_NEXT_VERSION;
// The identifier of config/app.json, which names the data folder the launcher logs to.
constexpr const char* kIdentifier = "com.tessaline.desktop";

enum class Module {
  kStub,
  kStubFailingBeforeLoop,
  kStubCrashingBeforeLoop,
  kStubWaitingBeforeLoop,
  kNotAModule
};
enum class NewLauncher { kWhole, kCutShort };
enum class Display { kPresent, kNone };

// The file beside the stub module that makes it fail its start, if any.
std::string stub_failure_file(Module module) {
  switch (module) {
    case Module::kStubFailingBeforeLoop: return "fail_before_loop";
    case Module::kStubCrashingBeforeLoop: return "crash_before_loop";
    case Module::kStubWaitingBeforeLoop: return "wait_before_loop";
    default: return "";
  }
}

// One version of the program as the build lays it out: the launcher (built as `version`), the
// host module, the version file.
void make_version(const fs::path& dir, const std::string& version, Module module,
                  NewLauncher launcher = NewLauncher::kWhole) {
  fs::create_directories(dir);
  const fs::path built = version == kNew ? TESSALINE_NEXT_LAUNCHER : TESSALINE_LAUNCHER;
  if (launcher == NewLauncher::kCutShort) {
    // Cut off inside its code (the debugging sections at the end are not needed to run).
    ASSERT_TRUE(write_file(dir / "tessaline", file_text(built).substr(0, 64 << 10)));
  } else {
    ASSERT_TRUE(copy_regular_file(built, dir / "tessaline"));
  }
  fs::permissions(dir / "tessaline", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  if (module == Module::kNotAModule) {
    ASSERT_TRUE(write_file(dir / "libtessaline_host.so", "not a shared object\n"));
  } else {
    ASSERT_TRUE(copy_regular_file(TESSALINE_STUB_MODULE, dir / "libtessaline_host.so"));
  }
  if (const std::string failure = stub_failure_file(module); !failure.empty()) {
    ASSERT_TRUE(write_file(dir / failure, ""));
  }
  ASSERT_TRUE(write_file(dir / "version", version + "\n"));
}

struct Launch {
  int exit_code = -1;
  std::string err;
};

// A display for the launcher to find: a listening socket where a Wayland compositor's would be.
class FakeDisplay {
 public:
  explicit FakeDisplay(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  FakeDisplay(const FakeDisplay&) = delete;
  FakeDisplay& operator=(const FakeDisplay&) = delete;
  ~FakeDisplay() { ::close(fd_); }

 private:
  int fd_;
};

class UpdateLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(www());
    fs::create_directories(run_dir());
    fs::permissions(run_dir(), fs::perms::owner_all);
    trusted_ = testing::make_key_pair(dir_.path(), "trusted");
    certificate_ = testing::make_certificate(dir_.path());
    server_ = std::make_unique<testing::HttpsTestServer>(certificate_, www());
    display_ = std::make_unique<FakeDisplay>(run_dir() / "wayland-test");
    // The installed program: one version, and current pointing at it.
    make_version(root() / "versions" / kOld, kOld, Module::kStub);
    fs::create_directory_symlink(fs::path("versions") / kOld, root() / "current");
    fs::create_directories(data_dir());
  }

  fs::path root() const { return dir_ / "install"; }
  fs::path www() const { return dir_ / "www"; }
  fs::path run_dir() const { return dir_ / "run"; }
  fs::path data_dir() const { return dir_ / "data" / kIdentifier; }
  fs::path out() const { return dir_ / "out.txt"; }

  // Publishes kNew built with `module` as make-release would and runs an update check as the
  // installed old version would; returns its log lines.
  std::vector<std::string> publish_and_update(Module module,
                                              NewLauncher launcher = NewLauncher::kWhole) {
    const fs::path release = dir_ / ("release-" + std::string(kNew));
    fs::remove_all(release);
    make_version(release, kNew, module, launcher);
    testing::make_archive(release, www() / "release.tar.gz");
    nlohmann::json manifest = {
        {"version", kNew},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server_->url("/release.tar.gz")},
            {"signature", testing::sign(www() / "release.tar.gz", trusted_,
                                        testing::SignatureKind::kPrehashed,
                                        release_trusted_comment(kNew, "linux-x86_64"))}}}}}};
    fs::create_directories(www() / "downloads");
    EXPECT_TRUE(write_file(www() / "downloads" / "latest.json", manifest.dump()));

    UpdaterConfig config;
    config.endpoints = {server_->url("/downloads/latest.json")};
    config.trusted_keys = {trusted_.public_base64};
    config.current_version = kOld;
    config.program_dir = root() / "versions" / kOld;
    config.data_dir = data_dir();
    config.https.ca_file_for_tests = certificate_.cert;
    std::vector<std::string> log;
    UpdateHooks hooks;
    hooks.append_log_line = [&](const std::optional<fs::path>&, std::string_view m) { log.emplace_back(m); };
    hooks.write_stderr = [](std::string_view) {};
    hooks.set_tray_status = [](UpdateTrayStatus) {};
    (void)run_update_check(config, data_dir(), hooks);
    return log;
  }

  // How a desktop entry would start `launcher`: with a private runtime folder (single instance)
  // and data folder, and a display or none.
  ProcessOptions launch_options(const fs::path& launcher, Display display) const {
    ProcessOptions options;
    options.program = launcher;
    options.env = {{"XDG_RUNTIME_DIR", run_dir().string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"STUB_HOST_OUT", out().string()},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", display == Display::kPresent ? "wayland-test" : ""}};
    options.stdin_mode = StreamMode::kNull;
    return options;
  }

  // Starts a launcher and waits for it to end.
  Launch launch(const fs::path& launcher, Display display = Display::kPresent) {
    ProcessOptions options = launch_options(launcher, display);
    Launch launch;
    Result<CollectedRun> run = run_and_collect(options, 30s);
    if (!run) {
      ADD_FAILURE() << run.error();
      return launch;
    }
    EXPECT_FALSE(run->timed_out);
    if (run->status && run->status->kind == ExitStatus::Kind::kExited) {
      launch.exit_code = static_cast<int>(run->status->code);
    }
    launch.err = run->err;
    return launch;
  }

  std::vector<std::string> updater_log() const {
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(file_text(data_dir() / "updater.log"))) {
      // "YYYY-MM-DD hh:mm:ssZ  message"
      lines.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return lines;
  }

  // Each case starts from the old version alone.
  void reset_to_old_version() {
    fs::remove_all(root() / "versions" / kNew);
    fs::remove(root() / "previous");
    fs::remove(root() / "current");
    fs::create_directory_symlink(fs::path("versions") / kOld, root() / "current");
    fs::remove(data_dir() / "updater.log");
    fs::remove(out());
  }

  ScratchDir dir_;
  testing::KeyPair trusted_;
  testing::Certificate certificate_;
  std::unique_ptr<testing::HttpsTestServer> server_;
  std::unique_ptr<FakeDisplay> display_;
};

TEST_F(UpdateLauncherTest, TheSignedNewVersionReplacesTheProgramAndStarts) {
  EXPECT_EQ(publish_and_update(Module::kStub),
            (std::vector<std::string>{std::string("Update available: v") + kNew,
                                      "Update installed — restart to apply."}));
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions") / kNew);

  // A desktop entry starts <root>/current/tessaline: the new version runs and has started.
  Launch first = launch(root() / "current" / "tessaline");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(split_lines(file_text(out())), std::vector<std::string>{std::string("entered ") + kNew});
  EXPECT_EQ(updater_log(), std::vector<std::string>{std::string("Started v") + kNew + " after the update"});
  EXPECT_FALSE(fs::exists(root() / "versions" / kNew / kUnconfirmedMark));

  // A restart of the old host starts its own launcher again, which hands over to the new one.
  Launch restarted = launch(root() / "versions" / kOld / "tessaline");
  EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_EQ(split_lines(file_text(out())),
            (std::vector<std::string>{std::string("entered ") + kNew, std::string("entered ") + kNew}));
  // The old version stays as the one to go back to.
  EXPECT_EQ(fs::read_symlink(root() / "previous"), fs::path("versions") / kOld);
}

TEST_F(UpdateLauncherTest, ANewVersionThatCannotStartGivesWayToTheOldOne) {
  struct Case {
    Module module;
    std::string reason_start;  // how the launcher's log line goes on after "did not start ("
    std::string message;       // what the new version wrote to standard error, if anything
  };
  const std::string load_error = "[shell] Could not load the host module: " +
                                 (root() / "versions" / kNew / "libtessaline_host.so").string();
  const std::string stub_error = "[shell] error while building the application: stub failure";
  const Case cases[] = {
      {Module::kNotAModule, "exit code: 1; " + load_error, load_error},
      {Module::kStubFailingBeforeLoop, "exit code: 4; " + stub_error, stub_error},
      {Module::kStubCrashingBeforeLoop, "signal: 6)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.module));
    reset_to_old_version();

    ASSERT_EQ(publish_and_update(c.module).back(), "Update installed — restart to apply.");
    Launch run = launch(root() / "current" / "tessaline");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The old version ran after the new one failed.
    const std::vector<std::string> entered = split_lines(file_text(out()));
    ASSERT_FALSE(entered.empty());
    EXPECT_EQ(entered.back(), std::string("entered ") + kOld);
    const std::vector<std::string> log = updater_log();
    ASSERT_EQ(log.size(), 1u);
    const std::string lead = std::string("v") + kNew + " did not start (" + c.reason_start;
    EXPECT_EQ(log[0].substr(0, lead.size()), lead) << log[0];
    EXPECT_TRUE(log[0].ends_with(std::string("); going back to v") + kOld)) << log[0];
    // The new version's own message went through to standard error.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions") / kOld);
    EXPECT_TRUE(fs::exists(root() / "versions" / kNew / kFailedMark));

    // The next start goes straight to the old version.
    fs::remove(out());
    Launch again = launch(root() / "current" / "tessaline");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(split_lines(file_text(out())), std::vector<std::string>{std::string("entered ") + kOld});
  }
}

TEST_F(UpdateLauncherTest, AStartCutShortFromOutsideIsTriedAgainAndStartsNothingElse) {
  enum class Cut { kNoDisplay, kLauncherTerminated, kHostKilled };
  struct Case {
    const char* name;
    Module module;
    Cut cut;
    int exit_code;
    std::string reason;  // inside "did not finish its first start (...)"
  };
  const Case cases[] = {
      {"no display", Module::kStubFailingBeforeLoop, Cut::kNoDisplay, 4,
       "exit code: 4; [shell] error while building the application: stub failure; no display"},
      {"logout: the launcher is terminated", Module::kStubWaitingBeforeLoop,
       Cut::kLauncherTerminated, 128 + SIGTERM, "signal: 15; the launcher was asked to end"},
      {"the host is killed from outside", Module::kStubWaitingBeforeLoop, Cut::kHostKilled,
       128 + SIGKILL, "signal: 9; ended from outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_to_old_version();
    ASSERT_EQ(publish_and_update(c.module).back(), "Update installed — restart to apply.");

    int exit_code = -1;
    if (c.cut == Cut::kNoDisplay) {
      exit_code = launch(root() / "current" / "tessaline", Display::kNone).exit_code;
    } else {
      ProcessOptions options = launch_options(root() / "current" / "tessaline", Display::kPresent);
      options.stdout_mode = StreamMode::kNull;
      options.stderr_mode = StreamMode::kNull;
      Result<Process> started = Process::start(options);
      ASSERT_TRUE(started) << started.error();
      // The new version's host module has loaded and waits before its event loop.
      for (int i = 0; i < 300 && file_text(out()).empty(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_EQ(file_text(out()), std::string("entered ") + kNew + "\n");
      const pid_t target = c.cut == Cut::kLauncherTerminated
                               ? static_cast<pid_t>(started->id())
                               : static_cast<pid_t>(std::stol(file_text(fs::path(out().string() + ".pid"))));
      ASSERT_EQ(::kill(target, c.cut == Cut::kLauncherTerminated ? SIGTERM : SIGKILL), 0);
      Result<std::optional<ExitStatus>> ended = started->wait_for(30s);
      ASSERT_TRUE(ended && *ended);
      if ((*ended)->kind == ExitStatus::Kind::kExited) exit_code = static_cast<int>((*ended)->code);
    }
    EXPECT_EQ(exit_code, c.exit_code);
    // The old version was not started in its place, and the new one is not blamed.
    EXPECT_EQ(split_lines(file_text(out())), std::vector<std::string>{std::string("entered ") + kNew});
    EXPECT_EQ(updater_log(), std::vector<std::string>{"v" + std::string(kNew) +
                                                      " did not finish its first start (" +
                                                      c.reason + "); it is started again next time"});
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions") / kNew);
    EXPECT_FALSE(fs::exists(root() / "versions" / kNew / kFailedMark));
    EXPECT_TRUE(fs::exists(root() / "versions" / kNew / kUnconfirmedMark));

    // The next start, where nothing gets in its way, runs the new version and confirms it.
    fs::remove(root() / "versions" / kNew / stub_failure_file(c.module));
    Launch again = launch(root() / "current" / "tessaline");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(split_lines(file_text(out())).back(), std::string("entered ") + kNew);
    EXPECT_EQ(updater_log().back(), std::string("Started v") + kNew + " after the update");
    EXPECT_FALSE(fs::exists(root() / "versions" / kNew / kUnconfirmedMark));
  }
}

TEST_F(UpdateLauncherTest, ANewVersionWhoseLauncherDoesNotRunIsNotSwitchedTo) {
  const testing::Snapshot before = testing::snapshot(root());
  const std::vector<std::string> log = publish_and_update(Module::kStub, NewLauncher::kCutShort);
  ASSERT_EQ(log.size(), 2u);
  const std::string lead = std::string("Install failed: the launcher of v") + kNew + " does not run here: ";
  EXPECT_EQ(log[1].substr(0, lead.size()), lead) << log[1];
  EXPECT_EQ(testing::snapshot(root()), before);

  Launch run = launch(root() / "current" / "tessaline");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(split_lines(file_text(out())), std::vector<std::string>{std::string("entered ") + kOld});
}

TEST_F(UpdateLauncherTest, VersionIsPrintedWithoutTheLockOrTheHostModule) {
  // A running instance holds the lock (its host waits before its event loop), and the module
  // beside the new launcher does not load: neither matters to --version, which a new version is
  // asked before it is switched to.
  ASSERT_TRUE(write_file(root() / "versions" / kOld / "wait_before_loop", ""));
  ProcessOptions running = launch_options(root() / "current" / "tessaline", Display::kPresent);
  running.stdout_mode = StreamMode::kNull;
  running.stderr_mode = StreamMode::kNull;
  Result<Process> holder = Process::start(running);
  ASSERT_TRUE(holder) << holder.error();
  for (int i = 0; i < 300 && file_text(out()).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(file_text(out()).empty());

  make_version(dir_ / "next", kNew, Module::kNotAModule);
  ProcessOptions options = launch_options(dir_ / "next" / "tessaline", Display::kNone);
  options.args = {"--version"};
  Result<CollectedRun> run = run_and_collect(options, 30s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status && run->status->success()) << run->err;
  EXPECT_EQ(run->out, std::string("tessaline ") + kNew + "\n");
  EXPECT_EQ(run->err, "");
  (void)holder->terminate();
  (void)holder->wait();
}

}  // namespace
}  // namespace tessaline
