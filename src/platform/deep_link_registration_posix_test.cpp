#include "platform/deep_link_registration.h"

#include <cstdlib>
#include <filesystem>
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

// A program installed by a package: <prefix>/lib/tessaline/tessaline beside the package's desktop
// entry, which claims the links.
struct PackagedProgram {
  explicit PackagedProgram(const ScratchDir& dir, const std::string& mime_types) {
    const auto prefix = dir / "usr";
    executable = prefix / "lib" / "tessaline" / "tessaline";
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::create_directories(prefix / "share" / "applications");
    EXPECT_TRUE(write_file(executable, "#!/bin/sh\n"));
    EXPECT_TRUE(write_file(prefix / "share" / "applications" / "tessaline.desktop",
                           "[Desktop Entry]\nType=Application\nName=Tessaline\n"
                           "Exec=tessaline %u\nMimeType=" + mime_types + "\n"));
  }
  std::filesystem::path executable;
};

std::string handler_starting(const std::filesystem::path& program) {
  return "[Desktop Entry]\nType=Application\nName=Tessaline\nExec=\"" + program.string() +
         "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/tessaline;\n";
}

// Run from the package, the program writes nothing to the user's folders; a handler of ours left
// from before goes when it starts a program that is gone or this one, and stays when it starts
// another program that is there.
TEST(DeepLinkRegistration, FromThePackageTheSystemEntryAnswersTheLinks) {
  ScratchUser user;
  PackagedProgram packaged(user.dir(), "text/plain;x-scheme-handler/tessaline;");
  const auto folder = user.dir() / "data" / "applications";
  const auto handler = folder / "tessaline-url-handler.desktop";
  const auto other_build = user.dir() / "src" / "build" / "tessaline";
  std::filesystem::create_directories(other_build.parent_path());
  ASSERT_TRUE(write_file(other_build, "#!/bin/sh\n"));

  ASSERT_TRUE(register_url_scheme({"tessaline", "Tessaline", packaged.executable}));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(user.dir() / "config" / "mimeapps.list"));

  struct Case {
    std::filesystem::path starts;
    bool kept;
  };
  const Case cases[] = {
      {user.dir() / "gone" / "tessaline", false},
      {packaged.executable, false},
      // The same program by another spelling of its path is this one too.
      {user.dir() / "usr" / "lib" / "tessaline" / ".." / "tessaline" / "tessaline", false},
      {other_build, true},
      // An entry whose program is not named by an absolute path is not one we wrote.
      {"tessaline", true},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(folder);
    const std::string text = handler_starting(c.starts);
    ASSERT_TRUE(write_file(handler, text));
    ASSERT_TRUE(register_url_scheme({"tessaline", "Tessaline", packaged.executable}))
        << c.starts;
    if (c.kept) {
      EXPECT_EQ(file_text(handler), text) << c.starts;
    } else {
      EXPECT_FALSE(std::filesystem::exists(handler)) << c.starts;
    }
  }
}

// A desktop entry beside the program that does not claim the scheme (or none at all) is no
// package's registration: the program registers itself as usual.
TEST(DeepLinkRegistration, WithoutAClaimingSystemEntryTheProgramRegistersItself) {
  ScratchUser user;
  PackagedProgram unclaimed(user.dir(), "x-scheme-handler/tessaline-other;");
  const auto handler = user.dir() / "data" / "applications" / "tessaline-url-handler.desktop";
  ASSERT_TRUE(register_url_scheme({"tessaline", "Tessaline", unclaimed.executable}));
  EXPECT_EQ(file_text(handler), handler_starting(unclaimed.executable));
  // A handler that starts a program that is gone is replaced by one that starts this one.
  ASSERT_TRUE(write_file(handler, handler_starting(user.dir() / "gone" / "tessaline")));
  ASSERT_TRUE(register_url_scheme({"tessaline", "Tessaline", unclaimed.executable}));
  EXPECT_EQ(file_text(handler), handler_starting(unclaimed.executable));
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
