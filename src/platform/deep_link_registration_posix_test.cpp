#include "platform/deep_link_registration.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"

#include "platform/process.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

// Points the per-user folders at a scratch folder for the life of the object.
class ScratchUser {
 public:
  ScratchUser() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  ~ScratchUser() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DeepLinkRegistration, WritesTheHandlerAndMakesItTheDefault) {
  ScratchUser user;
  ASSERT_TRUE(register_url_scheme({"tessaline", "Tessaline", "/opt/tessaline/bin/tessaline"}));

  const auto desktop = user.dir() / "data" / "applications" / "tessaline-url-handler.desktop";
  EXPECT_EQ(file_text(desktop),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tessaline\n"
            "Exec=\"/opt/tessaline/bin/tessaline\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/tessaline;\n");

  ProcessOptions query;
  query.program = "xdg-mime";
  query.args = {"query", "default", "x-scheme-handler/tessaline"};
  Result<CollectedRun> run = run_and_collect(query, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "tessaline-url-handler.desktop\n");

  // A second start registers again over the first.
  ASSERT_TRUE(register_url_scheme({"tessaline", "Tessaline", "/usr/bin/tessaline"}));
  EXPECT_NE(file_text(desktop).find("Exec=\"/usr/bin/tessaline\" %u\n"), std::string::npos);
}

// Nothing in the executable's path can add arguments, field codes or commands to the Exec line.
TEST(DeepLinkRegistration, QuotesTheExecutablePath) {
  ScratchUser user;
  struct Case {
    const char* path;
    const char* exec_line;
  };
  const Case cases[] = {
      {"/home/a b/t", "Exec=\"/home/a b/t\" %u\n"},
      {"/x/100%u\"$(id)`id`/t", "Exec=\"/x/100%%u\\\\\"\\\\$(id)\\\\`id\\\\`/t\" %u\n"},
      {"/x\\y/t", "Exec=\"/x\\\\\\\\y/t\" %u\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(register_url_scheme({"tessaline", "Tessaline", c.path})) << c.path;
    const std::string text =
        file_text(user.dir() / "data" / "applications" / "tessaline-url-handler.desktop");
    EXPECT_NE(text.find(c.exec_line), std::string::npos) << text;
  }
  Status refused = register_url_scheme({"tessaline", "Tessaline", "/x\n/t"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Could not register the tessaline URL scheme: the executable's path has a line break");
}

TEST(DeepLinkRegistration, FailsWithoutXdgMime) {
  ScratchUser user;
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", (user.dir() / "empty").c_str(), 1);
  Status status = register_url_scheme({"tessaline", "Tessaline", "/usr/bin/tessaline"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with(
      "Could not register the tessaline URL scheme: Failed to run xdg-mime: "))
      << status.error();
}

}  // namespace
}  // namespace tessaline
