// The launcher with a real update: a copy of the program (the real launcher and a stand-in host
// module) in a temporary program folder is updated from a loopback HTTPS server with a signed new
// version, which then starts; and a new version that cannot start gives way to the old one.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "support/lines.h"
#include "update/program_folder.h"
#include "update/testing/release_fixture.h"
#include "update/update_service.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOld = "0.1.1078";
constexpr const char* kNew = "0.1.1079";
// The identifier of config/app.json, which names the data folder the launcher logs to.
constexpr const char* kIdentifier = "com.tessaline.desktop";

enum class Module { kStub, kStubFailingBeforeLoop, kNotAModule };

// One version of the program as the build lays it out: the launcher, the host module, the
// version file.
void make_version(const fs::path& dir, const std::string& version, Module module) {
  fs::create_directories(dir);
  ASSERT_TRUE(copy_regular_file(TESSALINE_LAUNCHER, dir / "tessaline"));
  fs::permissions(dir / "tessaline", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  if (module == Module::kNotAModule) {
    ASSERT_TRUE(write_file(dir / "libtessaline_host.so", "not a shared object\n"));
  } else {
    ASSERT_TRUE(copy_regular_file(TESSALINE_STUB_MODULE, dir / "libtessaline_host.so"));
  }
  if (module == Module::kStubFailingBeforeLoop) {
    ASSERT_TRUE(write_file(dir / "fail_before_loop", ""));
  }
  ASSERT_TRUE(write_file(dir / "version", version + "\n"));
}

struct Launch {
  int exit_code = -1;
  std::string err;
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

  // Publishes `version` built with `module` and runs an update check as the installed old
  // version would; returns its log lines.
  std::vector<std::string> publish_and_update(Module module) {
    const fs::path release = dir_ / ("release-" + std::string(kNew));
    make_version(release, kNew, module);
    testing::make_archive(release, www() / "release.tar.gz");
    nlohmann::json manifest = {
        {"version", kNew},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server_->url("/release.tar.gz")},
            {"signature", testing::sign(www() / "release.tar.gz", trusted_)}}}}}};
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

  // Starts a launcher as a desktop entry would, with a private runtime folder (single instance)
  // and data folder, and waits for it to end.
  Launch launch(const fs::path& launcher) {
    ProcessOptions options;
    options.program = launcher;
    options.env = {{"XDG_RUNTIME_DIR", run_dir().string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"STUB_HOST_OUT", out().string()},
                   {"DISPLAY", ""}};
    options.stdin_mode = StreamMode::kNull;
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

  ScratchDir dir_;
  testing::KeyPair trusted_;
  testing::Certificate certificate_;
  std::unique_ptr<testing::HttpsTestServer> server_;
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
  };
  const Case cases[] = {
      {Module::kNotAModule, "exit code: 1; [shell] Could not load the host module: " +
                                (root() / "versions" / kNew / "libtessaline_host.so").string()},
      {Module::kStubFailingBeforeLoop,
       "exit code: 4; [shell] error while building the application: stub failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.module));
    // Each case starts from the old version alone.
    fs::remove_all(root() / "versions" / kNew);
    fs::remove(root() / "previous");
    fs::remove(root() / "current");
    fs::create_directory_symlink(fs::path("versions") / kOld, root() / "current");
    fs::remove(data_dir() / "updater.log");
    fs::remove(out());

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
    EXPECT_NE(run.err.find(c.reason_start.substr(c.reason_start.find("[shell]"))), std::string::npos)
        << run.err;
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions") / kOld);
    EXPECT_TRUE(fs::exists(root() / "versions" / kNew / kFailedMark));

    // The next start goes straight to the old version.
    fs::remove(out());
    Launch again = launch(root() / "current" / "tessaline");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(split_lines(file_text(out())), std::vector<std::string>{std::string("entered ") + kOld});
  }
}

}  // namespace
}  // namespace tessaline
