/*
 * Drives the update check from end to end against a loopback HTTPS server that plays the release
 * side. The suite makes the keys, the certificate and the archives once; each test then gets an
 * installed program folder and an empty data folder of its own, serves a signed manifest, and runs
 * the check with hooks that record what it reports. The tests compare those records, and often a
 * snapshot of the program folder from before and after, with exact expectations. The last ones
 * drive the service around the check: its pause, its single start and its stop.
 */
#include "update/update_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/testing/env_override.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "settings/updater_log.h"
#include "support/lines.h"
#include "support/testing/fake_env.h"
#include "update/program_folder.h"
#include "update/testing/release_fixture.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::KeyPair;

// The two differ by one in the last number, so the closest possible version step counts as an
// update. Rows use 0.1.1077 as the older release and 0.1.1080 for an archive that disagrees with
// its manifest.
constexpr const char* kRunning = "0.1.1078";
constexpr const char* kNew = "0.1.1079";

// What the update check asked of the host.
struct Recorded {
  // Each hook holds this while it appends, because a started worker may call the hooks while the
  // test is running. Tests that start one take it too before they read the vectors below.
  std::mutex mutex;
  std::vector<std::string> log;  // messages of append_log_line
  // Grows together with log: entry i is the folder that message i was meant for, or nullopt when
  // the check was given no data folder.
  std::vector<std::optional<fs::path>> log_dirs;
  std::vector<std::string> stderr_lines;
  // Statuses in the order they were set. A check that finds nothing new sets none, so an empty
  // vector is a result as well.
  std::vector<UpdateTrayStatus> tray;

  // The hooks hold a pointer to this object, so it has to outlive whatever they are handed to. The
  // tests declare it before the service for that reason: locals are destroyed in reverse order.
  UpdateHooks hooks() {
    UpdateHooks h;
    h.append_log_line = [this](const std::optional<fs::path>& dir, std::string_view message) {
      std::lock_guard lock(mutex);
      log_dirs.push_back(dir);
      log.emplace_back(message);
    };
    h.write_stderr = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      stderr_lines.emplace_back(line);
    };
    h.set_tray_status = [this](UpdateTrayStatus status) {
      std::lock_guard lock(mutex);
      tray.push_back(status);
    };
    return h;
  }
};

// Everything the release side serves: one server, the keys, and the release archives.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, as making keys, archives and a server for every test would be
  // slow. The folder comes first because everything else lies in it, and the certificate before
  // the server that presents it.
  static void SetUpTestSuite() {
    suite_ = new ScratchDir;
    const fs::path www = suite_->path() / "www";
    fs::create_directories(www);
    trusted_ = new KeyPair(testing::make_key_pair(suite_->path(), "trusted"));
    other_ = new KeyPair(testing::make_key_pair(suite_->path(), "other"));
    certificate_ = new testing::Certificate(testing::make_certificate(suite_->path()));
    server_ = new testing::HttpsTestServer(*certificate_, www);

    // Kept after archiving, because the install test compares the installed version with this
    // folder entry by entry.
    release_dir_ = new fs::path(suite_->path() / "release");
    make_release(*release_dir_, kNew, www / "good.tar.gz");
    // The launcher, the module and the version file all say 0.1.1080, while the row that serves
    // this archive names 0.1.1079 in its manifest and its signature. Only the content of the
    // archive is at odds.
    make_release(suite_->path() / "mislabelled", "0.1.1080", www / "mislabelled.tar.gz");
    // The script writes its reason to standard error and exits with 1; the row expects both in the
    // log line.
    make_release(suite_->path() / "failing-launcher", kNew, www / "failing-launcher.tar.gz",
                 "#!/bin/sh\necho 'cannot find libwx' >&2\nexit 1\n");
    make_release(suite_->path() / "old-launcher", kNew, www / "old-launcher.tar.gz",
                 "#!/bin/sh\necho tessaline 0.1.1000\n");
    // Flips the lowest bit of the middle byte. The length stays the same, so the download
    // completes normally and it is left to the signature to notice the difference.
    std::string bytes = file_text(www / "good.tar.gz");
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_TRUE(write_file(www / "modified.tar.gz", bytes));
  }
  // The server goes first, while the files it serves still exist, and the scratch folder last,
  // because the paths held by the others lie inside it.
  static void TearDownTestSuite() {
    delete server_;
    delete certificate_;
    delete trusted_;
    delete other_;
    delete release_dir_;
    delete suite_;
  }

  // A release folder as the build makes it, and its archive. The launcher answers --version as
  // the real one does, unless another script is given.
  static void make_release(const fs::path& dir, const std::string& version, const fs::path& archive,
                           const std::string& launcher = "") {
    // Creates dir itself too, so the files below can be written straight away.
    fs::create_directories(dir / "resources");
    ASSERT_TRUE(write_file(dir / "tessaline", launcher.empty()
                                                  ? "#!/bin/sh\necho tessaline " + version + "\n"
                                                  : launcher));
    // Adds the execute bits to whatever mode the file was written with. tar stores the mode, and
    // the install step runs the unpacked launcher, so without them every install would fail.
    fs::permissions(dir / "tessaline", fs::perms::owner_exec | fs::perms::group_exec |
                                           fs::perms::others_exec, fs::perm_options::add);
    ASSERT_TRUE(write_file(dir / "libtessaline_host.so", "module of " + version + "\n"));
    // Bytes that do not compress, so that the archive is larger than a small cap.
    std::string page(20000, '\0');
    // A fixed seed gives the same page in every run and every release. The top byte of the state
    // is used because the low bits of such a generator repeat after a short period and would
    // compress. The 20000 bytes also exceed the limits that rows set: 1000 for the download and
    // 10000 for unpacking.
    std::uint32_t state = 12345;
    for (char& c : page) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    ASSERT_TRUE(write_file(dir / "resources" / "page.dat", page));
    ASSERT_TRUE(write_file(dir / "version", version + "\n"));
    // Has to come last: the archive holds the folder as it is at this moment.
    testing::make_archive(dir, archive);
  }

  static fs::path www() { return suite_->path() / "www"; }
  // Signed as make-release signs a release of kNew for this platform, or with another comment.
  static std::string sig(const std::string& file, const KeyPair& key,
                         const std::string& comment = release_trusted_comment(kNew, "linux-x86_64"),
                         testing::SignatureKind kind = testing::SignatureKind::kPrehashed) {
    // Signs the file as it lies in the served folder, so `file` must already be there. The default
    // comment names kNew and linux-x86_64; a row that wants a signature made for something else
    // passes its own comment.
    return testing::sign(www() / file, key, kind, comment);
  }

  // Writes a manifest for a row under /<row>/downloads/latest.json and returns its URL.
  std::string serve_manifest(const std::string& row, const std::string& text) {
    // Each row gets a folder of its own because the table of rows is built completely, manifests
    // included, before the first row runs. With a shared path the last manifest written would be
    // served to all of them.
    const fs::path path = www() / row / "downloads" / "latest.json";
    fs::create_directories(path.parent_path());
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning a
    // string cannot do.
    EXPECT_TRUE(write_file(path, text));
    return server_->url("/" + row + "/downloads/latest.json");
  }
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature,
                              const std::string& platform = "linux-x86_64") {
    // A brace list whose items are all pairs starting with a string becomes a JSON object, so
    // "platforms" is an object with one key, the platform. The arguments go in unchecked, which
    // lets rows serve a malformed URL or signature.
    nlohmann::json m = {{"version", version},
                        {"notes", "test"},
                        {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
    return m.dump();
  }

  // A configuration with which a good release installs. Tests start from it and change the one
  // setting they are about, so a failure can be traced to that change.
  UpdaterConfig config(const std::string& endpoint) const {
    UpdaterConfig c;
    c.endpoints = {endpoint};
    c.trusted_keys = {trusted_->public_base64};
    c.current_version = kRunning;
    // The folder of the running version, not the root. The root, where the `current` link lies, is
    // two levels up.
    c.program_dir = install_ / "versions" / kRunning;
    c.data_dir = data_.path();
    // The server's certificate is self-signed, so it would be refused unless it is named here as
    // an authority.
    c.https.ca_file_for_tests = certificate_->cert;
    c.https.connect_timeout = 5s;
    // Together with the next line: a transfer slower than 100 bytes a second for 2 s is given up.
    // The trickle row sends a byte every 0.9 s, about 1.1 a second, and so ends after roughly 2 s,
    // well before the 20 s deadline. The expected messages quote both numbers.
    c.https.low_speed_bytes = 100;
    c.https.low_speed_time = 2s;
    c.https.deadline = 20s;
    c.artifact_deadline = 20s;
    return c;
  }

  // googletest makes a new fixture object for every test, so install_ and data_ are new folders
  // each time and an install in one test is not seen by the next.
  void SetUp() override { testing::make_program_folder(install_.path(), kRunning); }

  // Shared by all tests of the suite and owned through plain pointers, so that TearDownTestSuite
  // decides the order in which they end.
  static ScratchDir* suite_;
  static KeyPair* trusted_;
  static KeyPair* other_;
  static testing::Certificate* certificate_;
  static testing::HttpsTestServer* server_;
  static fs::path* release_dir_;
  ScratchDir install_;
  ScratchDir data_;
};

ScratchDir* UpdateCheckTest::suite_ = nullptr;
KeyPair* UpdateCheckTest::trusted_ = nullptr;
KeyPair* UpdateCheckTest::other_ = nullptr;
testing::Certificate* UpdateCheckTest::certificate_ = nullptr;
testing::HttpsTestServer* UpdateCheckTest::server_ = nullptr;
fs::path* UpdateCheckTest::release_dir_ = nullptr;

// Takes a base64 signature file apart, changes its signature line, and puts it back together.
std::string alter_signature(const std::string& base64, const std::function<void(std::string&)>& change) {
  // The manifest's form is base64 around a text file, and the signature line in that file is
  // base64 again. Both layers are taken off here and put back below.
  std::string text = testing::from_base64(base64);
  // Start of the second line, just past the untrusted comment; `second` is the newline that ends
  // it. The trusted comment and its own signature follow and stay as they are.
  const std::size_t first = text.find('\n') + 1;
  const std::size_t second = text.find('\n', first);
  // Decoded, the line starts with 2 bytes for the algorithm and 8 for the key id, followed by the
  // signature itself. Callers edit it by these offsets: (0, 2) and (2, 8).
  std::string line = testing::from_base64(text.substr(first, second - first));
  change(line);
  text.replace(first, second - first, testing::to_base64(line));
  return testing::to_base64(text);
}

// Each row spoils one thing and expects the exact log lines, the tray status, and an untouched
// program folder.
TEST_F(UpdateCheckTest, BadInputFailsWithItsLineAndLeavesTheProgramAsItWas) {
  const std::string good_sig = sig("good.tar.gz", *trusted_);
  const std::string good_url = server_->url("/good.tar.gz");
  // The key file's second line is 56 base64 characters, which decode to 42 bytes: 2 for the
  // algorithm, 8 for the key id and 32 for the key. Bytes 2 to 9 are therefore the id.
  const std::string trusted_id = testing::from_base64(
      testing::from_base64(trusted_->public_base64).substr(
          testing::from_base64(trusted_->public_base64).find('\n') + 1, 56)).substr(2, 8);

  struct Row {
    // Shown with a failed expectation through SCOPED_TRACE, as the rows share the same checks.
    std::string name;
    std::string endpoint;
    std::vector<std::string> log;  // after nothing: run_update_check's own lines
    // False for rows that end with "Up to date": there the tray must not be touched at all.
    bool failed_status = true;
    std::function<void(UpdaterConfig&)> adjust = nullptr;  // limits of the row's own
  };
  // First line of each row whose manifest is accepted. What fails afterwards is reported as
  // "Install failed", what fails before it as "Update check failed".
  const std::string available = std::string("Update available: v") + kNew;
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::closed_port()) +
                             "/downloads/latest.json";
  // Points at the port of the running server, but with http. No manifest is written for it: the
  // row expects the address itself to be refused, before a request could show that.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) +
                            "/plain/downloads/latest.json";
  const std::string missing = server_->url("/nowhere/downloads/latest.json");
  // The file exists, so the 500 comes from the query, which tells the test server how to answer.
  // The other queries below (stall, truncate, nolength, trickle, endless) work the same way.
  const std::string error_500 = serve_manifest("e500", "{}") + "?status=500";
  const std::string stalled = serve_manifest("stall", manifest(kNew, good_url, good_sig)) + "?stall=1";

  // Up to the plain http artifact URL the manifest itself decides the result, so these rows log
  // one line; from "artifact 404" on, `available` comes first. The row with three allowed entries
  // fails because a release has at least five: launcher, module, version file, resources folder
  // and page. The row "signature from another key" pastes the trusted id into a foreign signature:
  // the key is then found by its id, and it is the signature that does not match. With the id left
  // alone it would fail like "wrong key id".
  std::vector<Row> rows = {
      {"shipped configuration refuses plain http", plain,
       {"Updater unavailable: the update endpoint is not an https URL: " + plain}},
      {"endpoint refused", closed,
       {"Update check failed: could not download " + closed + ": Couldn't connect to server"}},
      {"manifest 404", missing, {"Update check failed: " + missing + " answered HTTP 404"}},
      {"manifest 500", error_500, {"Update check failed: " + error_500 + " answered HTTP 500"}},
      {"server stalls", stalled,
       {"Update check failed: could not download " + stalled +
        ": less than 100 bytes a second arrived for 2 s"}},
      {"not JSON", serve_manifest("html", "<html>Not here</html>"),
       {"Update check failed: the manifest is not valid JSON (at byte 1)"}},
      {"no entry for this platform",
       serve_manifest("windows-only", manifest(kNew, good_url, good_sig, "windows-x86_64")),
       {"Update check failed: the manifest has no release for linux-x86_64"}},
      {"older version", serve_manifest("older", manifest("0.1.1077", good_url, good_sig)),
       {std::string("Up to date (v") + kRunning + ")"}, false},
      {"equal version", serve_manifest("equal", manifest(kRunning, good_url, good_sig)),
       {std::string("Up to date (v") + kRunning + ")"}, false},
      {"equal version with build metadata",
       serve_manifest("equal-build", manifest(std::string(kRunning) + "+rebuild", good_url, good_sig)),
       {std::string("Up to date (v") + kRunning + ")"}, false},
      {"bad URL", serve_manifest("bad-url", manifest(kNew, "https//127.0.0.1/good.tar.gz", good_sig)),
       {"Update check failed: the manifest's URL for linux-x86_64 is not an https URL: "
        "https//127.0.0.1/good.tar.gz"}},
      {"plain http artifact URL",
       serve_manifest("http-url", manifest(kNew, "http://127.0.0.1:1/good.tar.gz", good_sig)),
       {"Update check failed: the manifest's URL for linux-x86_64 is not an https URL: "
        "http://127.0.0.1:1/good.tar.gz"}},
      {"artifact 404",
       serve_manifest("artifact-404", manifest(kNew, server_->url("/gone.tar.gz"), good_sig)),
       {available, "Install failed: " + server_->url("/gone.tar.gz") + " answered HTTP 404"}},
      {"artifact truncated",
       serve_manifest("truncated", manifest(kNew, good_url + "?truncate=1", good_sig)),
       {available, "Install failed: could not download " + good_url +
                       "?truncate=1: Transferred a partial file"}},
      {"artifact modified by one byte",
       serve_manifest("modified", manifest(kNew, server_->url("/modified.tar.gz"), good_sig)),
       {available, "Install failed: the update's signature does not match the download"}},
      {"artifact larger than the cap",
       serve_manifest("cap", manifest(kNew, good_url, good_sig)),
       {available, "Install failed: " + good_url + " is larger than the limit of 1000 bytes"},
       true,
       [](UpdaterConfig& c) { c.artifact_size_cap = 1000; }},
      {"artifact larger than the cap, no length sent",
       serve_manifest("cap-nolength", manifest(kNew, good_url + "?nolength=1", good_sig)),
       {available, "Install failed: " + good_url + "?nolength=1 is larger than the limit of 1000 bytes"},
       true,
       [](UpdaterConfig& c) { c.artifact_size_cap = 1000; }},
      {"artifact comes one byte every 0.9 s",
       serve_manifest("trickle", manifest(kNew, good_url + "?trickle=1", good_sig)),
       {available, "Install failed: could not download " + good_url +
                       "?trickle=1: less than 100 bytes a second arrived for 2 s"}},
      {"artifact comes fast enough but never ends",
       serve_manifest("endless", manifest(kNew, good_url + "?endless=1", good_sig)),
       {available, "Install failed: could not download " + good_url +
                       "?endless=1: it took longer than 3 s"},
       true,
       [](UpdaterConfig& c) { c.artifact_deadline = 3s; }},
      {"legacy signature over a file past its size cap",
       serve_manifest("legacy-cap",
                      manifest(kNew, good_url,
                               sig("good.tar.gz", *trusted_, release_trusted_comment(kNew, "linux-x86_64"),
                                   testing::SignatureKind::kLegacy))),
       {available, "Install failed: the update is signed with minisign's legacy algorithm, which "
                   "is accepted only for files of up to 1000 bytes"},
       true,
       [](UpdaterConfig& c) { c.legacy_signature_size_cap = 1000; }},
      {"archive unpacks past the size cap",
       serve_manifest("unpack-cap", manifest(kNew, good_url, good_sig)),
       {available, "Install failed: the update archive unpacks to more than 10000 bytes"},
       true,
       [](UpdaterConfig& c) { c.unpack_limits.max_bytes = 10000; }},
      {"archive with more entries than the cap",
       serve_manifest("entry-cap", manifest(kNew, good_url, good_sig)),
       {available, "Install failed: the update archive holds more than 3 entries"},
       true,
       [](UpdaterConfig& c) { c.unpack_limits.max_entries = 3; }},
      // The signature holds for the file, but was made for another release: an older one served
      // under a newer version, or another platform's.
      {"signed for an older version",
       serve_manifest("downgrade", manifest(kNew, good_url,
                                            sig("good.tar.gz", *trusted_,
                                                "tessaline 0.1.1000 linux-x86_64"))),
       {available, "Install failed: the update's signature is for \"tessaline 0.1.1000 "
                   "linux-x86_64\", not for \"tessaline 0.1.1079 linux-x86_64\""}},
      {"signed for the other platform",
       serve_manifest("other-platform", manifest(kNew, good_url,
                                                 sig("good.tar.gz", *trusted_,
                                                     "tessaline 0.1.1079 windows-x86_64"))),
       {available, "Install failed: the update's signature is for \"tessaline 0.1.1079 "
                   "windows-x86_64\", not for \"tessaline 0.1.1079 linux-x86_64\""}},
      {"signed with minisign's own comment",
       serve_manifest("plain-comment", manifest(kNew, good_url, sig("good.tar.gz", *trusted_,
                                                                    "timestamp:1 file:good.tar.gz"))),
       {available, "Install failed: the update's signature is for \"timestamp:1 file:good.tar.gz\", "
                   "not for \"tessaline 0.1.1079 linux-x86_64\""}},
      {"launcher fails to start",
       serve_manifest("failing-launcher",
                      manifest(kNew, server_->url("/failing-launcher.tar.gz"),
                               sig("failing-launcher.tar.gz", *trusted_))),
       {available, "Install failed: the launcher of v0.1.1079 does not run here: exit code: 1; "
                   "cannot find libwx"}},
      {"launcher is of another version",
       serve_manifest("old-launcher", manifest(kNew, server_->url("/old-launcher.tar.gz"),
                                               sig("old-launcher.tar.gz", *trusted_))),
       {available, "Install failed: the launcher of v0.1.1079 reports \"tessaline 0.1.1000\" for "
                   "--version"}},
      {"inner version is not the manifest's",
       serve_manifest("mislabelled", manifest(kNew, server_->url("/mislabelled.tar.gz"),
                                              sig("mislabelled.tar.gz", *trusted_))),
       {available, "Install failed: the update archive holds version 0.1.1080, but the manifest "
                   "names 0.1.1079"}},
      {"signature from another key",
       serve_manifest("other-key",
                      manifest(kNew, good_url,
                               alter_signature(sig("good.tar.gz", *other_),
                                               [&](std::string& s) { s.replace(2, 8, trusted_id); }))),
       {available, "Install failed: the update's signature does not match the download"}},
      {"wrong key id",
       serve_manifest("key-id", manifest(kNew, good_url,
                                         alter_signature(good_sig, [](std::string& s) {
                                           // Eight equal bytes, so the id reads 1111111111111111
                                           // in the message whichever end it is printed from.
                                           s.replace(2, 8, std::string(8, '\x11'));
                                         }))),
       {available, "Install failed: the update is signed with key 1111111111111111, which is not "
                   "a trusted key"}},
      {"damaged base64",
       serve_manifest("base64", manifest(kNew, good_url, "#" + good_sig.substr(1))),
       {available, "Install failed: the update's signature is not valid base64"}},
      {"trusted comment altered",
       serve_manifest("comment", manifest(kNew, good_url, [&] {
                        // Signed for something else, then given the expected comment.
                        std::string text = testing::from_base64(sig("good.tar.gz", *trusted_, "x"));
                        // The leading newline keeps the search from matching inside "untrusted
                        // comment: " on the first line. It is 1 character and "trusted comment: "
                        // is 17, so adding 18 lands on the x.
                        const std::size_t at = text.find("\ntrusted comment: x\n") + 18;
                        // The comment now reads as expected and the signature of the file still
                        // holds, but minisign's second signature also covers the comment and was
                        // made over "x". Without a check of that one, this row would install.
                        text.replace(at, 1, release_trusted_comment(kNew, "linux-x86_64"));
                        return testing::to_base64(text);
                      }())),
       {available, "Install failed: the trusted comment of the update's signature does not verify"}},
      {"unknown algorithm",
       serve_manifest("algorithm", manifest(kNew, good_url, alter_signature(good_sig, [](std::string& s) {
                                              // The first two bytes name the algorithm. minisign
                                              // writes "Ed" for legacy and "ED" for prehashed
                                              // signatures, so "Xd" is neither.
                                              s.replace(0, 2, "Xd");
                                            }))),
       {available, "Install failed: the update's signature uses an unknown algorithm"}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken anew for each row, as all rows share one program folder. A row that changed it would
    // fail here and not disturb the comparison of the next.
    const testing::Snapshot before = testing::snapshot(install_.path());
    Recorded recorded;
    UpdaterConfig c = config(row.endpoint);
    // An empty function counts as false, so most rows run with the limits of config(). The change
    // is made to this row's copy and does not carry over.
    if (row.adjust) row.adjust(c);
    std::optional<InstalledUpdate> installed = run_update_check(c, data_.path(), recorded.hooks());
    EXPECT_FALSE(installed);
    // Compares the whole list, so an extra line or another order fails as well.
    EXPECT_EQ(recorded.log, row.log);
    if (row.failed_status) {
      // Exactly one status: the failure must be shown once, without an earlier or later status
      // beside it.
      EXPECT_EQ(recorded.tray, std::vector<UpdateTrayStatus>{UpdateTrayStatus::kFailed});
    } else {
      EXPECT_TRUE(recorded.tray.empty());
    }
    EXPECT_EQ(testing::snapshot(install_.path()), before);
    // The recording hooks write no log file, so anything found in the data folder would come from
    // the check itself.
    EXPECT_TRUE(fs::is_empty(data_.path())) << "the download is left behind";
    for (const auto& dir : recorded.log_dirs) EXPECT_EQ(dir, data_.path());
  }
}

TEST_F(UpdateCheckTest, TextFromTheServerCannotForgeLinesOfTheLog) {
  // A newline followed by text shaped like a real log entry, with its time stamp and two spaces.
  // Written out raw, it would look like a second, successful entry.
  const std::string forged = "\n2026-01-01 00:00:00Z  Update installed — restart to apply.";
  const std::string url = serve_manifest(
      "forge", manifest(kNew, server_->url("/good.tar.gz") + forged, sig("good.tar.gz", *trusted_)));
  Recorded recorded;
  UpdateHooks hooks = recorded.hooks();
  // Replaces the recorder with the real log writer, because the escaping has to be seen in the
  // file that results.
  hooks.append_log_line = [](const std::optional<fs::path>& dir, std::string_view message) {
    append_log_line(dir, message);
  };
  EXPECT_FALSE(run_update_check(config(url), data_.path(), hooks));
  const std::vector<std::string> lines = split_lines(file_text(data_ / "updater.log"));
  // One line for the update found and one for the failure. If the newline from the URL reached the
  // file there would be three.
  ASSERT_EQ(lines.size(), 2u) << file_text(data_ / "updater.log");
  EXPECT_TRUE(lines[0].ends_with(std::string("  Update available: v") + kNew)) << lines[0];
  EXPECT_NE(lines[1].find("  Install failed: could not download " + server_->url("/good.tar.gz") +
                          "\\n2026-01-01 00:00:00Z  Update installed — restart to apply.: "),
            std::string::npos)
      << lines[1];
}

TEST_F(UpdateCheckTest, InstallsASignedReleaseBesideTheRunningVersionAndSwitches) {
  // Leftovers of earlier updates go; the running version stays as the previous one.
  testing::make_program_folder(install_ / "old", "0.1.1077");
  // The helper makes a complete root with a `current` link of its own. Building it under old/ and
  // moving just the version folder over leaves the link of install_ pointing at the running
  // version.
  fs::rename(install_ / "old" / "versions" / "0.1.1077", install_ / "versions" / "0.1.1077");
  // A half-unpacked folder for the very version about to be installed, as an interrupted update
  // could leave it. It must neither block the install nor end up in it.
  fs::create_directories(install_ / "versions" / ".incoming-0.1.1079" / "half");
  const testing::Snapshot running = testing::snapshot(install_ / "versions" / kRunning);

  Recorded recorded;
  const std::string url = serve_manifest(
      "success", manifest(kNew, server_->url("/good.tar.gz"), sig("good.tar.gz", *trusted_)));
  std::optional<InstalledUpdate> installed = run_update_check(config(url), data_.path(), recorded.hooks());
  // ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->installer);
  EXPECT_EQ(recorded.log, (std::vector<std::string>{std::string("Update available: v") + kNew,
                                                    "Update installed — restart to apply."}));
  EXPECT_EQ(recorded.tray, std::vector<UpdateTrayStatus>{UpdateTrayStatus::kInstalled});

  // Progress: one line per chunk with its own length and the total, then the completion line.
  ASSERT_GE(recorded.stderr_lines.size(), 2u);
  EXPECT_EQ(recorded.stderr_lines.back(), "[tessaline] Download complete, installing…");
  const std::uint64_t total = fs::file_size(www() / "good.tar.gz");
  std::uint64_t sum = 0;
  // Stops before the last line, which was checked above and holds no numbers. With 3 lines, i
  // takes the values 0 and 1.
  for (std::size_t i = 0; i + 1 < recorded.stderr_lines.size(); ++i) {
    const std::string& line = recorded.stderr_lines[i];
    const std::string prefix = "[tessaline] Downloading update: ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::size_t slash = line.find('/');
    // Adds the number between the prefix and the slash. The lines carry the length of each chunk,
    // not a running total: for a file of 20000 bytes, "16000/20000" and "4000/20000" add up to
    // 20000.
    sum += std::stoull(line.substr(prefix.size(), slash - prefix.size()));
    EXPECT_EQ(line.substr(slash + 1), std::to_string(total));
  }
  EXPECT_EQ(sum, total);

  const fs::path root = install_.path();
  // The link targets are relative to the root, so the program folder can be moved as a whole
  // without breaking them.
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / kNew);
  EXPECT_EQ(fs::read_symlink(root / "previous"), fs::path("versions") / kRunning);
  testing::Snapshot expected = testing::snapshot(*release_dir_);
  // A new version carries one file that is not in the release. Its text is taken from the result,
  // so just its presence is checked; at() throws, and so fails the test, if it is absent.
  expected[std::string(kUnconfirmedMark)] = testing::snapshot(root / "versions" / kNew).at("unconfirmed");
  EXPECT_EQ(testing::snapshot(root / "versions" / kNew), expected);
  // The version that was running must stay byte for byte as it was, since `previous` now points at
  // it.
  EXPECT_EQ(testing::snapshot(root / "versions" / kRunning), running);
  EXPECT_FALSE(fs::exists(root / "versions" / "0.1.1077"));
  EXPECT_FALSE(fs::exists(root / "versions" / ".incoming-0.1.1079"));
  EXPECT_TRUE(fs::is_empty(data_.path()));
}

// The counterpart of two failing rows: a legacy signature is accepted below its size cap, and a
// download without an announced length is accepted below its own.
TEST_F(UpdateCheckTest, LegacySignatureAndNoLengthInstallWithoutProgressLines) {
  Recorded recorded;
  const std::string url = serve_manifest(
      "legacy", manifest(kNew, server_->url("/good.tar.gz?nolength=1"),
                         sig("good.tar.gz", *trusted_, release_trusted_comment(kNew, "linux-x86_64"),
                             testing::SignatureKind::kLegacy)));
  ASSERT_TRUE(run_update_check(config(url), data_.path(), recorded.hooks()));
  // Without a length from the server there is no total to put after the slash, so the completion
  // line stands alone.
  EXPECT_EQ(recorded.stderr_lines,
            std::vector<std::string>{"[tessaline] Download complete, installing…"});
  EXPECT_EQ(recorded.tray, std::vector<UpdateTrayStatus>{UpdateTrayStatus::kInstalled});
}

TEST_F(UpdateCheckTest, AProgramThatDoesNotUpdateItselfIsLeftAlone) {
  // A build tree or a packaged install: the executable's folder is not under versions/.
  const fs::path plain = install_ / "plain";
  fs::create_directories(plain);
  ASSERT_TRUE(write_file(plain / "tessaline", "x"));
  Recorded recorded;
  UpdaterConfig c = config(serve_manifest("plain-folder", manifest(kNew, server_->url("/good.tar.gz"),
                                                                   sig("good.tar.gz", *trusted_))));
  // Set after config(), which would name a version folder. The release served is a good one, so
  // the folder is the only thing that can stop the install.
  c.program_dir = plain;
  EXPECT_FALSE(run_update_check(c, data_.path(), recorded.hooks()));
  EXPECT_EQ(recorded.log.back(),
            "Install failed: this copy of Tessaline in " + plain.string() +
                " was not installed to update itself (an install made by a package manager is "
                "updated by the package manager)");
  EXPECT_EQ(recorded.tray, std::vector<UpdateTrayStatus>{UpdateTrayStatus::kFailed});
  // A download would have left progress lines or at least the completion line here.
  EXPECT_TRUE(recorded.stderr_lines.empty()) << "nothing was downloaded";
}

TEST_F(UpdateCheckTest, AVersionThatFailedToStartIsNotInstalledAgain) {
  // No program files are needed: the folder of the version with a file named "failed" in it is
  // what marks it.
  fs::create_directories(install_ / "versions" / kNew);
  ASSERT_TRUE(write_file(install_ / "versions" / kNew / "failed", "exit code: 1"));
  // Taken after the mark was written, so the comparison at the end also shows that the mark
  // survives the refusal.
  const testing::Snapshot before = testing::snapshot(install_.path());
  Recorded recorded;
  const std::string url = serve_manifest(
      "failed-before", manifest(kNew, server_->url("/good.tar.gz"), sig("good.tar.gz", *trusted_)));
  EXPECT_FALSE(run_update_check(config(url), data_.path(), recorded.hooks()));
  EXPECT_EQ(recorded.log.back(), std::string("Install failed: v") + kNew +
                                     " did not start on this computer before; it is not installed again");
  EXPECT_EQ(testing::snapshot(install_.path()), before);
}

// The program folder belongs to another user: run the install step as nobody (or, without root,
// on a folder without write permission).
TEST_F(UpdateCheckTest, AProgramFolderTheUserCannotWriteIsNamed) {
  const fs::path program_dir = install_ / "versions" / kRunning;
  // Carries the child's result back: after the fork the two processes share no variables, so
  // `error` set in the child would be lost.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::string error;
  // Root passes file permission checks, so removing write permission would prove nothing. The test
  // has to become another user, and does so in a child because the step cannot be undone.
  if (::geteuid() == 0) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      // The group has to change first: once the user id is no longer root's, the process may not
      // change its group. Exit code 2 makes the parent's check of the status fail.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      // The data folder given here does not exist, and still the expected message is about the
      // program folder, so that has to be examined first.
      Result<InstallPlan> plan = prepare_install(program_dir, "/nonexistent", kNew);
      // A success sends "prepared", which differs from the expected message and so fails the
      // comparison at the end. The child then leaves with _exit, so that it does not run the test
      // program's exit handlers or go on with further tests.
      const std::string text = plan ? "prepared" : plan.error();
      (void)!::write(pipe_ends[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char buffer[1024];
    // read returns 0 when no write end is open any more. That is why the parent closes its own
    // copy before this loop; otherwise it would wait for ever.
    ssize_t got;
    while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Tells a child that could not change its user, or that crashed, from one that reported a
    // result.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // Permission is taken from versions/, where a new version would be placed, while the message
    // names the root above it.
    fs::permissions(install_ / "versions", fs::perms::owner_write, fs::perm_options::remove);
    Result<InstallPlan> plan = prepare_install(program_dir, data_.path(), kNew);
    error = plan ? "prepared" : plan.error();
    // Given back before anything is checked, so that the scratch folder can be removed however the
    // test ends.
    fs::permissions(install_ / "versions", fs::perms::owner_write, fs::perm_options::add);
  }
  EXPECT_EQ(error, "the program folder " + install_.path().string() +
                       " is not writable: Permission denied (an install made by a package manager "
                       "is updated by the package manager)");
}

TEST_F(UpdateCheckTest, HonoursTheProxyVariables) {
  // Older than the running version, so the check ends without an update and neither the URL nor
  // the signature, both placeholders, is ever used.
  const std::string url = serve_manifest("proxy", manifest("0.1.1077", "https://a.example/x", "s"));
  // Built before the variables are set, so the test also shows that they are read when the request
  // is made.
  Result<Updater> updater = Updater::build(config(url));
  ASSERT_TRUE(updater) << updater.error();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  EnvOverride https_proxy("https_proxy", proxy.c_str());
  {
    // The request goes to the proxy, where nothing listens.
    EnvOverride no_proxy("no_proxy", nullptr);
    EnvOverride no_proxy_upper("NO_PROXY", nullptr);
    Result<std::optional<FoundUpdate>> found = updater->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "could not download " + url + ": Couldn't connect to server");
  }
  {
    // The same updater and the same dead proxy, but now the host is exempt, so the request reaches
    // the server directly and succeeds.
    EnvOverride no_proxy("no_proxy", "127.0.0.1");
    Result<std::optional<FoundUpdate>> found = updater->check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(UpdateCheckTest, ShippedConfigurationReadsTheEndpointsAndRefusesMissingOnes) {
  const nlohmann::json plugins = nlohmann::json::parse(
      file_text(fs::path(TESSALINE_SOURCE_DIR) / "config" / "app.json"))["plugins"];
  // Uses the configuration file from the source tree, so a wrong edit of the shipped endpoint
  // fails here.
  UpdaterConfig shipped = shipped_updater_config(plugins, kRunning, install_ / "versions" / kRunning,
                                                 data_.path());
  EXPECT_EQ(shipped.endpoints, std::vector<std::string>{"https://tessaline.app/downloads/latest.json"});
  EXPECT_EQ(shipped.trusted_keys, built_in_update_keys());
  // The extra authority is for tests; in a shipped configuration it has to stay empty, so that the
  // usual certificate check applies.
  EXPECT_TRUE(shipped.https.ca_file_for_tests.empty());
  EXPECT_EQ(shipped.platform, "linux-x86_64");
  EXPECT_TRUE(Updater::build(shipped));

  Recorded recorded;
  // An empty object stands for a configuration without an updater section. The result is a logged
  // failure and a tray status, not an exception.
  UpdaterConfig none = shipped_updater_config(nlohmann::json::object(), kRunning, "", data_.path());
  EXPECT_FALSE(run_update_check(none, data_.path(), recorded.hooks()));
  EXPECT_EQ(recorded.log, std::vector<std::string>{"Updater unavailable: no update endpoint is configured"});
  EXPECT_EQ(recorded.tray, std::vector<UpdateTrayStatus>{UpdateTrayStatus::kFailed});
}

TEST_F(UpdateCheckTest, WorkerSleeps60SecondsThenLogsTheCheckToTheDataFolder) {
  Recorded recorded;
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::closed_port()) +
                             "/downloads/latest.json";
  testing::FakeEnv env(testing::FakeEnv::Clock::kReal);
  UpdateService service(config(closed), data_.path(), recorded.hooks(), env);
  StopSignal no_stop;
  // Called directly on the test's thread, so it has finished when the next line runs and the
  // records can be read without a lock.
  service.run_worker(no_stop);
  // Exactly one pause, and of this length: no second sleep may follow the failed check.
  EXPECT_EQ(env.sleeps(), std::vector<std::chrono::milliseconds>{60s});
  EXPECT_EQ(recorded.log, (std::vector<std::string>{
                              std::string("Checking for updates (current v") + kRunning + ")",
                              "Update check failed: could not download " + closed +
                                  ": Couldn't connect to server"}));
  EXPECT_EQ(recorded.tray, std::vector<UpdateTrayStatus>{UpdateTrayStatus::kFailed});
  // Linux keeps no installer: the restart item restarts the host as usual.
  EXPECT_FALSE(service.start_kept_installer());
}

TEST_F(UpdateCheckTest, WorkerStartsOncePerProcess) {
  Recorded recorded;
  // Guards `checks`, which the hook changes from the worker. The hook takes this lock in place of
  // the one in Recorded, since it replaces the recording of the tray status.
  std::mutex gate;
  std::condition_variable done;
  int checks = 0;
  UpdateHooks hooks = recorded.hooks();
  // A failed check sets the status once, so counting the calls counts the checks. The address
  // leads to a 404, which makes sure that each check gets here.
  hooks.set_tray_status = [&](UpdateTrayStatus) {
    std::lock_guard lock(gate);
    ++checks;
    done.notify_all();
  };
  testing::FakeEnv env(testing::FakeEnv::Clock::kReal);
  UpdateService service(config(server_->url("/nowhere/downloads/latest.json")), std::nullopt, hooks,
                        env);
  ASSERT_TRUE(service.start_worker().ok());
  // The second start reports success as well, but must not add a worker. A second one would show
  // below as another check and another sleep.
  ASSERT_TRUE(service.start_worker().ok());
  // Has to come before the counters are read: until the worker is done, a count of 1 would not
  // rule out a second check still to come.
  ASSERT_TRUE(env.drain(20s));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(env.sleeps().size(), 1u);
  std::lock_guard recorded_lock(recorded.mutex);
  // The service was made without a data folder, and the hook must receive that as nullopt, not as
  // an empty path.
  EXPECT_EQ(recorded.log_dirs.front(), std::nullopt);
}

// Quit during the pause before the check: the worker ends at once and checks nothing.
TEST_F(UpdateCheckTest, StopDuringThePauseEndsTheWorkerWithoutACheck) {
  Recorded recorded;
  // The real environment, so the pause of 60 s is a real one. The join below allows 5 s, which is
  // met only if the stop interrupts the pause.
  SystemEnv env;
  UpdateService service(config(server_->url("/nowhere/downloads/latest.json")), std::nullopt,
                        recorded.hooks(), env);
  ASSERT_TRUE(service.start_worker().ok());
  // May arrive before the worker has reached its pause. The expectations hold either way, so the
  // test does not depend on which thread is faster.
  service.stop();
  ASSERT_TRUE(service.join(deadline_in(5s)).ok());
  std::lock_guard recorded_lock(recorded.mutex);
  // Even the line "Checking for updates" is absent, so it is written after the pause and not at
  // the start of the worker.
  EXPECT_TRUE(recorded.log.empty());
  EXPECT_TRUE(recorded.tray.empty());
}

}  // namespace
}  // namespace tessaline
