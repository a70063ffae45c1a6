/*
 * Runs the whole of first-run provisioning against a scripted uv, with a recording shell and
 * environment, and checks the events, pauses, log lines and files it leaves. A test writes the
 * script with write_uv, calls run, then compares what the fixture gathered. The script and the
 * interpreter it makes leave their logs and counters in the scratch directory, outside the data
 * folder. Tests with several cases in one fixture must therefore reset what they compare between
 * runs.
 */
#include "provisioning/provisioning.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"
#include "provisioning/progress.h"
#include "shell/testing/fake_shell.h"
#include "support/testing/fake_env.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// Shell snippets for the scripted uv, one per subcommand. They run with the uv arguments as
// "$@"; "attempt FILE" counts the calls that reached it.
constexpr std::string_view kOk = "exit 0";
// Prints nothing, so no network sign is found in the output and the final error carries the step's
// hint.
constexpr std::string_view kFail1 = "exit 1";
// uv's own words when Python is not to be had, and when the download cannot reach its server.
constexpr std::string_view kNoPython =
    "echo 'error: No download found for request: cpython-3.12-linux-x86_64-gnu' >&2; exit 2";
// Both lines hold signs that mentions_network_failure looks for in lower case ("failed to fetch",
// "dns error"), so the final error names the connection.
constexpr std::string_view kOffline =
    "echo 'error: Failed to fetch: `https://example.invalid/python.tar.gz`' >&2; "
    "echo '  Caused by: dns error: failed to lookup address information' >&2; exit 2";
// Written to standard output, unlike the two above, so finding it in setup.log shows that both
// streams are captured.
constexpr std::string_view kPipBroken =
    "echo 'error: Because tessaline-dashboard==9 was not found, requirements are unsatisfiable.'; "
    "exit 1";
// The first call counts 1, the comparison fails and the script exits with 1. The second counts 2,
// so the script runs on to its end with status 0.
constexpr std::string_view kFailOnce = "[ \"$(attempt python.count)\" -gt 1 ] || exit 1";
// Counts 1 and 2 exit with 7; count 3, the last attempt allowed, passes.
constexpr std::string_view kPipFailTwice = "[ \"$(attempt pip.count)\" -gt 2 ] || exit 7";
constexpr std::string_view kVenvFail = "exit 2";
// The shell kills itself, so the run ends by a signal and has no exit code to report.
constexpr std::string_view kVenvKilled = "kill -9 $$";
// Makes the environment's interpreter: a script that records how it was run and exits with
// DB_EXIT (substituted).
constexpr std::string_view kVenvOk =
    "mkdir -p \"$2/bin\" && cat > \"$2/bin/python\" <<'PY' && chmod +x \"$2/bin/python\"\n"
    "#!/bin/sh\n"
    "printf '%s\\n' \"$(pwd)\" \"$*\" \"$LUMENFOLD_DATA\" \"$PYTHONPYCACHEPREFIX\" > LOGDIR/python.log\n"
    "[ DB_EXIT = 0 ] || echo 'database: the disk is full' >&2\n"
    "exit DB_EXIT\n"
    "PY";
// uv reports success but leaves no bin/python, so the failure first shows when the database step
// starts the interpreter.
constexpr std::string_view kVenvNoInterpreter = "mkdir -p \"$2\"";

// The search goes on after the inserted text, so a replacement that contains the searched word is
// not replaced again. The searched word must not be empty, as it would match at every position
// without end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class ProvisioningTest : public ::testing::Test {
 protected:
  // Lays out a complete resource folder; tests about a missing template or script remove the file
  // again. For uv only the path is set: nothing exists there until write_uv.
  void SetUp() override {
    data = scratch / "data dir";  // a space, to show that paths appear unquoted
    resources = scratch / "resources";
    fs::create_directories(data);
    fs::create_directories(resources / "scripts");
    put(resources / "requirements.txt", "");
    put(resources / "config.example.yaml", kConfigExample);
    put(resources / ".env.example", kEnvExample);
    // The content is not executed, since the interpreter from kVenvOk only records its arguments.
    // The file must exist, though, or init_database skips the step.
    put(resources / "scripts" / "first_run_setup.py", "# stand-in\n");
    uv = scratch / "uv";
  }

  // Returns void because ASSERT_TRUE needs that; a failure ends this helper but not the test that
  // called it.
  static void put(const fs::path& path, std::string_view content) {
    ASSERT_TRUE(write_file(path, content).ok()) << path;
  }

  // A failed read gives a text instead of ending the test, so a comparison shows what was absent.
  // uv_runs relies on the same text.
  std::string get(const fs::path& path) const {
    Result<std::string> read = read_file_bytes(path);
    return read ? *read : std::string("<missing>");
  }

  // The script logs its call before it picks a branch by the first argument, so failing runs are
  // listed too. A snippet without an exit falls out of the case, and its last command gives the
  // status.
  void write_uv(std::string_view python, std::string_view venv, std::string_view pip,
                int db_exit = 0) {
    std::string script =
        "#!/bin/sh\n"
        "printf '%s|%s\\n' \"$(pwd)\" \"$*\" >> LOGDIR/uv.log\n"
        "attempt() { n=$(cat \"LOGDIR/$1\" 2>/dev/null || echo 0); n=$((n + 1)); "
        "echo $n > \"LOGDIR/$1\"; echo $n; }\n"
        "case \"$1\" in\n"
        "python)\n" + std::string(python) + "\n;;\n"
        "venv)\n" + std::string(venv) + "\n;;\n"
        "pip)\n" + std::string(pip) + "\n;;\n"
        "esac\n";
    // Substituted after the snippets are joined, because kVenvOk holds both words as well. Its
    // heredoc is quoted, so the shell would not expand a variable while writing the interpreter.
    replace_all(script, "LOGDIR", scratch.path().string());  // no white space in it
    // With 3 the interpreter tests "[ 3 = 0 ]", prints its message and exits with 3; with 0 it
    // stays silent and succeeds.
    replace_all(script, "DB_EXIT", std::to_string(db_exit));
    put(uv, script);
    ASSERT_EQ(::chmod(uv.c_str(), 0755), 0);
  }

  // One blocking run. The environment is local, so its records are copied out before it goes. The
  // pauses are added to those of earlier runs, while the settle calls, outcome and log lines are
  // replaced.
  void run() {
    testing::FakeEnv env;
    env.on_sleep = [](std::chrono::milliseconds) {};  // the pauses are only recorded
    settles.clear();
    succeeded = run_first_run_provisioning(
        shell, uv, DataDir(data), resources, env, stop, baked,
        [this](bool ok) { settles.emplace_back(ok, shell.events().size()); });
    for (std::chrono::milliseconds pause : env.sleeps()) {
      // Whole seconds: 3000 ms becomes 3.
      sleeps.push_back(static_cast<int>(pause.count() / 1000));
    }
    log = env.lines();
  }

  // The percents of the setup-progress events, then the setup-error message if one came.
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& e : shell.events()) {
      if (e.event == "setup-progress") out.push_back(e.payload.at("percent").get<int>());
    }
    return out;
  }
  // Gives nullopt when no setup-error came. A second one fails the test but does not stop the
  // loop, so the last message is returned.
  std::optional<std::string> setup_error() const {
    std::optional<std::string> error;
    for (const auto& e : shell.events()) {
      if (e.event == "setup-error") {
        EXPECT_FALSE(error) << "setup-error was sent twice";
        error = e.payload.get<std::string>();
      }
    }
    return error;
  }
  // One line per uv run: "<working dir>|<arguments>".
  std::vector<std::string> uv_runs() const {
    std::vector<std::string> lines;
    std::string text = get(scratch / "uv.log");
    if (text == "<missing>") return lines;
    // Relies on the script ending each entry with a newline. For "a\nb\n" the entries start at 0
    // and 2, and the loop ends at 4 without an empty last entry.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  static constexpr std::string_view kConfigExample = "practitioner:\n  name: \"\"\n";
  // The token line stands between two others, so a test can see that it is filled in place.
  static constexpr std::string_view kEnvExample = "# keys\nTESSALINE_TOKEN=\nANTHROPIC_API_KEY=\n";

  ScratchDir scratch;
  fs::path data, resources, uv;
  std::string baked;
  // run does not reset it: a stop requested once also holds for later runs of the same test.
  StopSignal stop;
  testing::FakeShell shell;
  std::vector<int> sleeps;
  std::vector<std::string> log;
  bool succeeded = false;
  // Each call of the settle callback: the outcome, and how many events had gone out by then.
  std::vector<std::pair<bool, std::size_t>> settles;
};

TEST_F(ProvisioningTest, AFreshInstallRunsEveryStepInOrder) {
  write_uv(kOk, kVenvOk, kOk);
  run();

  // The page shows these texts as they stand; each ends in the one character "…".
  const std::pair<int, std::string> expected[] = {
      {10, "Installing Python\u2026"},
      {30, "Creating virtual environment\u2026"},
      {50, "Installing packages (this takes a minute)\u2026"},
      {70, "Preparing configuration\u2026"},
      {85, "Setting up databases\u2026"},
      {95, "Almost ready\u2026"},
      {100, "Tell us about your practice."},
  };
  std::vector<testing::EmittedEvent> events = shell.events();
  // Asserted before the loop, which indexes expected by the position of the event and would read
  // past its end if there were more.
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event, "setup-progress");
    EXPECT_EQ(events[i].payload,
              (Json{{"step", expected[i].second}, {"percent", expected[i].first}}));
  }
  const std::string d = data.string(), r = resources.string();
  // The log joins the arguments with spaces, so it shows their text and order but not their
  // borders. That the path with a space arrives whole shows in the venv branch, which makes the
  // interpreter under $2.
  EXPECT_EQ(uv_runs(), (std::vector<std::string>{
                           d + "|python install 3.12",
                           d + "|venv " + d + "/venv --clear --python 3.12",
                           d + "|pip install --python " + d + "/venv/bin/python -r " + r +
                               "/requirements.txt",
                       }));
  // The database script: run in the resource folder with the data folder in its environment.
  EXPECT_EQ(get(scratch / "python.log"),
            r + "\n" + r + "/scripts/first_run_setup.py --init-db --data-dir " + d + "\n" + d +
                "\n" + d + "/pycache\n");
  EXPECT_EQ(get(data / "config.yaml"), kConfigExample);
  EXPECT_EQ(get(data / ".env"), kEnvExample);
  // Both copies are private: the settings will name the practitioner, .env will hold keys.
  for (const char* name : {".env", "config.yaml"}) {
    struct stat info{};
    ASSERT_EQ(::stat((data / name).c_str(), &info), 0);
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(log.empty());
}

// Python and packages are retried, so a lasting failure there shows pauses of 3 and 6 seconds; the
// environment and the database get one try and no pause. A step's percent goes out before its
// work, so the list ends with the step that failed: {10, 30, 50} for packages.
TEST_F(ProvisioningTest, RetriesPausesAndFailures) {
  const std::string d = data.string(), r = resources.string();
  const std::string net = " — after 3 attempts. Check your internet connection and try again.";
  // Spelled out instead of taken from setup_step_hint, so a changed wording there fails the cases.
  const std::string python_hint =
      "Python could not be installed. Show details has the installer's own message.";
  const std::string packages_hint =
      "The dashboard's packages could not be installed. Show details has the installer's own "
      "message.";
  const std::string db_hint =
      "The database could not be prepared. Show details has the setup script's own message.";
  const std::string pip_args =
      "pip install --python " + d + "/venv/bin/python -r " + r + "/requirements.txt";
  // This is run_uv_once's error. The retry line puts its own "failed (attempt n/3): " before it,
  // so the command stands twice in each log line.
  const std::string python_failed = "uv python install 3.12 failed (exit code 1)";
  const struct {
    const char* what;
    std::string_view python, venv, pip;
    int db_exit;
    std::vector<int> percents;
    // Also gives the expected outcome: nullopt means the run must succeed.
    std::optional<std::string> error;
    std::vector<int> sleeps;
    // Empty means the lines are not compared, not that none were written; an empty in_setup_log
    // skips its search likewise.
    std::vector<std::string> log;
    std::string in_setup_log;  // what setup.log must hold besides the markers
  } cases[] = {
      {"a download that fails once", kFailOnce, kVenvOk, kOk, 0, {10, 30, 50, 70, 85, 95, 100},
       std::nullopt, {3},
       {"[shell] uv python install 3.12 failed (attempt 1/3): " + python_failed}, ""},
      {"Python keeps failing without a word", kFail1, kVenvOk, kOk, 0, {10},
       python_failed + " — after 3 attempts. " + python_hint, {3, 6},
       {"[shell] uv python install 3.12 failed (attempt 1/3): " + python_failed,
        "[shell] uv python install 3.12 failed (attempt 2/3): " + python_failed,
        "[shell] uv python install 3.12 failed (attempt 3/3): " + python_failed}, ""},
      {"no Python to be had: the step is named, not the network", kNoPython, kVenvOk, kOk, 0,
       {10}, "uv python install 3.12 failed (exit code 2) — after 3 attempts. " + python_hint,
       {3, 6}, {}, "No download found for request"},
      {"the download cannot reach its server", kOffline, kVenvOk, kOk, 0, {10},
       "uv python install 3.12 failed (exit code 2)" + net, {3, 6}, {},
       "dns error: failed to lookup address information"},
      {"the environment cannot be made: no retry, the step named", kOk, kVenvFail, kOk, 0,
       {10, 30}, "uv venv " + d + "/venv --clear --python 3.12 failed (exit code 2) — " +
       python_hint, {}, {}, ""},
      {"a run ended by a signal says so", kOk, kVenvKilled, kOk, 0, {10, 30},
       "uv venv " + d + "/venv --clear --python 3.12 failed (exit signal: 9) — " + python_hint, {},
       {}, ""},
      {"packages fail twice, then install", kOk, kVenvOk, kPipFailTwice, 0,
       {10, 30, 50, 70, 85, 95, 100}, std::nullopt, {3, 6},
       {"[shell] uv " + pip_args + " failed (attempt 1/3): uv " + pip_args + " failed (exit code 7)",
        "[shell] uv " + pip_args + " failed (attempt 2/3): uv " + pip_args + " failed (exit code 7)"},
       ""},
      {"a package cannot be resolved", kOk, kVenvOk, kPipBroken, 0, {10, 30, 50},
       "uv " + pip_args + " failed (exit code 1) — after 3 attempts. " + packages_hint, {3, 6},
       {}, "requirements are unsatisfiable"},
      {"the database script fails", kOk, kVenvOk, kOk, 3, {10, 30, 50, 70, 85},
       "DB init failed (exit code 3) — " + db_hint, {}, {}, "database: the disk is full"},
      {"the interpreter is missing", kOk, kVenvNoInterpreter, kOk, 0, {10, 30, 50, 70, 85},
       "Failed to run first_run_setup.py --init-db: No such file or directory — " + db_hint, {},
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, an older setup.log could satisfy the searches below, and an earlier case's
    // bin/python would serve the case that makes no interpreter.
    fs::remove_all(data);
    fs::create_directories(data);
    // These lie outside the data folder. A python.count left at 1 would let kFailOnce pass at its
    // first call.
    for (const char* name : {"uv.log", "python.count", "pip.count", "python.log"}) {
      fs::remove(scratch / name);
    }
    // The settle callback records the length of this list, and setup_error expects one error at
    // most, so both need it to start empty.
    shell.clear_events();
    sleeps.clear();
    log.clear();
    write_uv(c.python, c.venv, c.pip, c.db_exit);
    run();
    EXPECT_EQ(percents(), c.percents);
    EXPECT_EQ(setup_error(), c.error);
    EXPECT_EQ(sleeps, c.sleeps);
    if (!c.log.empty()) {
      EXPECT_EQ(log, c.log);
    }
    // Every run left its marker and its own words in setup.log, which only its owner can read.
    const std::string setup_log = get(data / "setup.log");
    EXPECT_NE(setup_log.find("=== "), std::string::npos);
    // Installing Python is the first step, so its marker is there whichever step fails.
    EXPECT_NE(setup_log.find(" uv python install 3.12 ==="), std::string::npos);
    if (!c.in_setup_log.empty()) {
      EXPECT_NE(setup_log.find(c.in_setup_log), std::string::npos);
    }
    struct stat info{};
    ASSERT_EQ(::stat((data / "setup.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The outcome is known before the last report goes out (the page acts on it at once).
    EXPECT_EQ(succeeded, !c.error);
    // On failure the last event is setup-error, after all the percents: {10, 30, 50} gives 3. On
    // success it is the 100 percent report itself, so seven percents give 6.
    const std::size_t before_last = c.error ? c.percents.size() : c.percents.size() - 1;
    // A list of one pair, so a second call of the callback would fail here too.
    EXPECT_EQ(settles, (std::vector<std::pair<bool, std::size_t>>{{!c.error, before_last}}));
  }
}

// No process starts, so there is no output to search and the error ends with the Python hint. A
// failed start is retried like a failed run.
TEST_F(ProvisioningTest, AMissingUvIsRetriedAndReported) {
  uv = scratch / "no-such-uv";
  run();
  EXPECT_EQ(percents(), std::vector<int>{10});
  EXPECT_EQ(setup_error(),
            "Failed to run uv: No such file or directory — after 3 attempts. Python could not be "
            "installed. Show details has the installer's own message.");
  EXPECT_EQ(sleeps, (std::vector<int>{3, 6}));
  // The third failure is logged too, though no pause follows it.
  EXPECT_EQ(log.size(), 3u);
}

// At the end of the host's run (its uv already ended with its other children) the run goes at
// once: no pause, no further attempt, no later step.
TEST_F(ProvisioningTest, AStopEndsTheRunBeforeItsNextAttemptOrStep) {
  // Requested before the run, yet the first attempt still goes ahead: the retry loop notices the
  // stop only when it is about to pause.
  stop.request();
  uv = scratch / "no-such-uv";
  run();
  EXPECT_EQ(setup_error(), "Failed to run uv: No such file or directory — stopped.");
  EXPECT_EQ(log.size(), 1u) << "one attempt";

  shell.clear_events();
  // uv still names no-such-uv, so the script is created at that path. This time the first step
  // succeeds without a pause, and the stop is noticed before the next step, hence the other
  // message.
  write_uv(kOk, kVenvOk, kOk);
  run();
  EXPECT_EQ(percents(), std::vector<int>{10});
  EXPECT_EQ(setup_error(), "setup was stopped");
  EXPECT_EQ(uv_runs().size(), 1u) << "nothing after the first step";
  EXPECT_FALSE(succeeded);
}

TEST_F(ProvisioningTest, AMissingDatabaseScriptIsSkipped) {
  // The step still reports its 85 percent and the run succeeds; only the log line tells that the
  // database was not prepared.
  fs::remove(resources / "scripts" / "first_run_setup.py");
  write_uv(kOk, kVenvOk, kOk);
  run();
  EXPECT_EQ(percents(), (std::vector<int>{10, 30, 50, 70, 85, 95, 100}));
  EXPECT_EQ(setup_error(), std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"[shell] first_run_setup.py not found at " +
                                           (resources / "scripts" / "first_run_setup.py").string() +
                                           " — skipping DB init"}));
}

// An existing .env is never replaced by the example, even when empty, so in the last case the
// token becomes its whole content. In the first case a file that holds another key stays unchanged
// although a token is given.
TEST_F(ProvisioningTest, SeedingKeepsExistingFilesAndAddsTheBakedToken) {
  write_uv(kOk, kVenvOk, kOk);
  const struct {
    const char* what;
    std::optional<std::string_view> config, env;  // before; nullopt: missing
    std::string baked;
    std::string config_after, env_after;
  } cases[] = {
      {"existing files stay as they are", "mine: 1\n", "OPENAI_API_KEY=sk-x\n", "baked-1",
       "mine: 1\n", "OPENAI_API_KEY=sk-x\n"},
      {"the baked token fills a copied example", std::nullopt, std::nullopt, "baked-1",
       std::string(kConfigExample), "# keys\nTESSALINE_TOKEN=baked-1\nANTHROPIC_API_KEY=\n"},
      {"an existing empty .env still gets the baked token", std::nullopt, "", "baked-1",
       std::string(kConfigExample), "TESSALINE_TOKEN=baked-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files seeded by the case before would otherwise count as existing ones.
    fs::remove_all(data);
    fs::create_directories(data);
    if (c.config) put(data / "config.yaml", *c.config);
    if (c.env) put(data / ".env", *c.env);
    baked = c.baked;
    // Events and pauses pile up over these cases, which is harmless because only the files are
    // compared.
    run();
    EXPECT_EQ(get(data / "config.yaml"), c.config_after);
    EXPECT_EQ(get(data / ".env"), c.env_after);
  }
}

// The copy fails when it reads the template, and seed_configuration ignores that. The target is
// then left out, not created empty.
TEST_F(ProvisioningTest, MissingTemplatesAreNotAnError) {
  fs::remove(resources / "config.example.yaml");
  fs::remove(resources / ".env.example");
  write_uv(kOk, kVenvOk, kOk);
  run();
  EXPECT_EQ(percents().back(), 100);
  EXPECT_FALSE(fs::exists(data / "config.yaml"));
  EXPECT_FALSE(fs::exists(data / ".env"));
}

}  // namespace
}  // namespace tessaline
