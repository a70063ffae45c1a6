#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/browser.h"
#include "platform/files.h"
#include "platform/testing/env_override.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A stand-in xdg-open first on PATH: it records how many arguments it got and the first one,
// then lingers, so that a caller that waited for it would be caught.
class StubOpener {
 public:
  StubOpener() : path_("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str()) {
    const auto script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n%s' \"$#\" \"$1\" > '" << (dir_ / "record.tmp").string() << "'\n"
                          << "mv '" << (dir_ / "record.tmp").string() << "' '" << record().string() << "'\n"
                          << "sleep 5\n";
    ::chmod(script.c_str(), 0755);
  }

  std::filesystem::path record() const { return dir_ / "record"; }

  // The record's text once it appears, or nullopt when nothing appears within `limit`.
  std::optional<std::string> wait_for_record(milliseconds limit) const {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (Result<std::string> text = read_file(record())) return text.value();
      std::this_thread::sleep_for(milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  ScratchDir dir_;
  EnvOverride path_;
};

TEST(BrowserPosixTest, UrlReachesTheOpenerAsOneArgumentWithoutWaiting) {
  StubOpener opener;
  const std::string url = "https://example.com/a b?q=\"x\";touch /tmp/pwned&y=$(id)'z'";
  const auto before = steady_clock::now();
  open_in_browser(url);
  EXPECT_LT(steady_clock::now() - before, milliseconds(1000));
  std::optional<std::string> record = opener.wait_for_record(milliseconds(5000));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, "1\n" + url);
}

TEST(BrowserPosixTest, RefusedUrlIsNeitherOpenedNorPrinted) {
  StubOpener opener;
  ::testing::internal::CaptureStderr();
  open_in_browser("file:///home/someone/secret-token");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "[shell] refused to open file: URL\n");
  EXPECT_FALSE(opener.wait_for_record(milliseconds(300)).has_value());
}

}  // namespace
}  // namespace tessaline
