// Registering the practice database server in .claude.json and copying the skills, in a
// scratch profile folder.

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "platform/testing/env_override.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Points HOME at a folder inside the scratch directory, so the profile that registration looks up
// is the test's own and the developer's real .claude.json stays out of reach.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : home_("HOME", (dir_ / "home").c_str()) { fs::create_directories(dir_ / "home"); }

  fs::path config() const { return dir_ / "home" / ".claude.json"; }
  Result<Json> do_register() const {
    return claude_.register_practice_db_mcp("/srv/practice", "/data/venv/bin/python");
  }

  // The declaration order matters: home_ is initialised from dir_, and claude_ takes env_.
  // Destruction runs in reverse, so the HOME override goes before the scratch folder it names.
  ScratchDir dir_;
  EnvOverride home_;
  SystemEnv env_;
  ClaudeCode claude_{env_};
};

// The exact text expected on disk, compared as a whole: two-space indentation, keys in sorted
// order ("args" before "command") and no newline after the last brace. The script path is the
// working folder "/srv/practice" joined with "src/practice_db_server.py".
constexpr std::string_view kOnlyOurEntry = R"({
  "mcpServers": {
    "practice-db": {
      "args": [
        "/srv/practice/src/practice_db_server.py"
      ],
      "command": "/data/venv/bin/python"
    }
  }
})";

// The second registration reads back what the first wrote, so equal text shows that the output is
// stable when it is merged into itself.
TEST_F(RegistrationTest, AMissingOrBlankFileGetsOnlyOurEntryAndASecondRunChangesNothing) {
  for (const char* before : {"", " \n\t \r\n"}) {
    fs::remove(config());
    // The empty string stands for the missing file: nothing is written in that pass. The second
    // pass writes a file of white space only, after the remove above has cleared the first pass's
    // result.
    if (*before) {
      ASSERT_TRUE(write_file(config(), before));
    }
    Result<Json> registered = do_register();
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_TRUE(registered->is_null());
    EXPECT_EQ(file_text(config()), kOnlyOurEntry);
    ASSERT_TRUE(do_register());
    EXPECT_EQ(file_text(config()), kOnlyOurEntry);
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".claude.json.tmp"));
  }
}

// The input keys are deliberately out of order at several depths, and the numbers are an integer,
// a fraction and a negative, so that sorting and number output are both covered. The old
// practice-db entry carries "env" and "type", which must be gone afterwards, while zeta's "env"
// must stay.
TEST_F(RegistrationTest, EveryOtherMemberStaysAndTheWholeFileComesOutInKeyOrder) {
  ASSERT_TRUE(write_file(config(), R"({"userID":"u1","numStartups":3,"projects":{"/b":{"z":[],"a":{}}},
    "mcpServers":{"zeta":{"command":"z","env":{"K":"v"}},
                  "practice-db":{"command":"old","args":["x"],"env":{"SECRET":"1"},"type":"stdio"}},
    "tipsHistory":{"b":1.5,"a":-2}})"));
  // The trailing slash on the working folder must not double up: the expected script path has a
  // single separator before "src".
  ASSERT_TRUE(claude_.register_practice_db_mcp("/srv/practice/", "python3"));
  EXPECT_EQ(file_text(config()), R"({
  "mcpServers": {
    "practice-db": {
      "args": [
        "/srv/practice/src/practice_db_server.py"
      ],
      "command": "python3"
    },
    "zeta": {
      "command": "z",
      "env": {
        "K": "v"
      }
    }
  },
  "numStartups": 3,
  "projects": {
    "/b": {
      "a": {},
      "z": []
    }
  },
  "tipsHistory": {
    "a": -2,
    "b": 1.5
  },
  "userID": "u1"
})");
}

// A null mcpServers counts as absent and becomes an object. Other values that are not objects are
// refused, as the next test shows with a string and an array.
TEST_F(RegistrationTest, ANullServerTableIsReplaced) {
  ASSERT_TRUE(write_file(config(), R"({"mcpServers": null})"));
  ASSERT_TRUE(do_register());
  EXPECT_EQ(file_text(config()), kOnlyOurEntry);
}

// Every case must fail before anything is written, so the file is compared with its earlier text
// byte for byte and no temporary may remain.
TEST_F(RegistrationTest, AFileItCannotMergeIsLeftAsItWas) {
  struct Case {
    std::string before;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"mcpServers": {}}])", "merge failed: config JSON must be a JSON object"},
      {R"("text")", "merge failed: config JSON must be a JSON object"},
      {"{\n  \"a\": 1,\n  oops\n}",
       "merge failed: parse error at line 3, column 3: syntax error while parsing object key - "
       "invalid literal; last read: '1,<U+000A>  o'; expected string literal"},
      {R"({"numStartups": 1e999})", "merge failed: number overflow parsing '1e999'"},
      {R"({"mcpServers": "none"})", "merge failed: mcpServers must be a JSON object"},
      {R"({"mcpServers": [{"practice-db": {}}]})", "merge failed: mcpServers must be a JSON object"},
      {"{\"userID\": \"caf\xE9\"}", "merge failed: .claude.json is not UTF-8 text"},
      // 200,000 levels: refused before a document is built, which would end the host.
      {R"({"projects": )" + std::string(200000, '[') + std::string(200000, ']') + "}",
       "merge failed: the JSON text nests deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(config(), c.before));
    Result<Json> registered = do_register();
    ASSERT_FALSE(registered) << c.before;
    EXPECT_EQ(registered.error(), c.error);
    EXPECT_EQ(file_text(config()), c.before);
    EXPECT_FALSE(fs::exists(dir_ / "home" / ".claude.json.tmp"));
  }
}

// Only a file that is not found may be treated as empty. A folder at that path gives a different
// read failure, so registration stops in the read step, before any write.
TEST_F(RegistrationTest, AFileThatCannotBeReadOrWrittenFails) {
  ASSERT_TRUE(make_directories(config()));
  Result<Json> registered = do_register();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "merge failed: could not read .claude.json: Is a directory");
  // Removes the empty folder so that the link can take its name.
  fs::remove(config());

  // A link into a folder that is not there: nothing to read, and the write has nowhere to go.
  fs::create_symlink("dotfiles/claude.json", config());
  // Reading through the dangling link finds no file, which counts as an empty configuration, so
  // the failure comes only from the write: the link resolves to home/dotfiles/claude.json, and
  // that folder does not exist.
  registered = do_register();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "write failed: No such file or directory");
  EXPECT_TRUE(fs::is_symlink(config()));
}

// The mode is owner-only (0600) just when the file is created. Widened to 0644 by hand, it must
// stay 0644 after the next registration, although that replaces the file.
TEST_F(RegistrationTest, ANewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  ASSERT_TRUE(do_register());
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  // Other arguments than in the first call, so the content changes and the file has to be written
  // again.
  ASSERT_TRUE(claude_.register_practice_db_mcp("/srv/other", "python3"));
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
}

TEST_F(RegistrationTest, ALinkedFileIsRewrittenWhereTheLinkLeadsAndTheLinkStays) {
  // As Claude Code does: a configuration kept elsewhere (a dotfiles folder) stays linked.
  fs::create_directories(dir_ / "dotfiles");
  ASSERT_TRUE(write_file(dir_ / "dotfiles" / "claude.json", R"({"userID": "u1"})"));
  // A relative link target is resolved from the folder holding the link, here home, so ".." leads
  // to the scratch folder.
  fs::create_symlink("../dotfiles/claude.json", config());
  ASSERT_TRUE(do_register());
  // This must hold before the next line, since read_symlink throws when the path is not a link.
  ASSERT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(fs::read_symlink(config()), "../dotfiles/claude.json");
  const Json written = Json::parse(file_text(dir_ / "dotfiles" / "claude.json"));
  EXPECT_EQ(written["userID"], "u1");
  EXPECT_EQ(written["mcpServers"]["practice-db"]["command"], "/data/venv/bin/python");
  // The temporary was beside the target, and is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "dotfiles"), fs::directory_iterator()), 1);
  // The single entry in home is the link itself, so no temporary was left beside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "home"), fs::directory_iterator()), 1);
}

// Cleanup goes by file name alone; the content "partial" plays no part. What sets the names apart
// is the end: "4211-7" with a hyphen is removed, while the form with a dot between two numbers
// stays.
TEST_F(RegistrationTest, TheStartRemovesOnlyTheHostsOwnLeftoverTemporaries) {
  const char* ours[] = {".claude.json.tmp", ".claude.json.tmp.4211-7"};
  // Claude Code's own temporaries (pid and time stamp) and other files are not the host's.
  const char* theirs[] = {".claude.json", ".claude.json.tmp.4211.1765987200000", ".claude.json.backup"};
  for (const char* name : ours) ASSERT_TRUE(write_file(dir_ / "home" / name, "partial"));
  for (const char* name : theirs) ASSERT_TRUE(write_file(dir_ / "home" / name, "{}"));
  remove_leftover_config_temporaries();
  for (const char* name : ours) EXPECT_FALSE(fs::exists(dir_ / "home" / name)) << name;
  for (const char* name : theirs) EXPECT_TRUE(fs::exists(dir_ / "home" / name)) << name;
}

// Two threads make 100 registrations each through the same claude_ object, 200 in all on one file.
// Both write the same entry, so whichever write comes last, the expected result is the same.
TEST_F(RegistrationTest, ConcurrentRegistrationsAllSucceed) {
  ASSERT_TRUE(write_file(config(), R"({"userID": "u1"})"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, &failures] {
      for (int i = 0; i < 100; ++i) {
        // A fatal assertion here would only leave the lambda, so a failure is recorded and
        // counted, and the loop goes on.
        if (Result<Json> registered = do_register(); !registered) {
          ADD_FAILURE() << registered.error();
          ++failures;
        }
      }
    });
  }
  // The threads use this and the local failures by reference, so they must be joined before either
  // is read or goes away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Json::parse(file_text(config()))["mcpServers"]["practice-db"]["command"], "/data/venv/bin/python");
  // One entry left means that .claude.json stands alone: no temporary from any of the 200 writes
  // survived.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "home"), fs::directory_iterator()), 1);
}

// The root folder already ends in a separator, so it must not give "//src/x.py". An empty folder
// adds none, as a leading slash would turn the relative path into an absolute one.
TEST(JoinPathTextTest, OneSeparatorBetweenFolderAndRelativePart) {
  EXPECT_EQ(join_path_text("/srv/p", "src/x.py"), "/srv/p/src/x.py");
  EXPECT_EQ(join_path_text("/srv/p/", "src/x.py"), "/srv/p/src/x.py");
  EXPECT_EQ(join_path_text("/", "src/x.py"), "/src/x.py");
  EXPECT_EQ(join_path_text("", "src/x.py"), "src/x.py");
}

// Adds a resource folder with three skills, one of them with a nested folder, and a loose
// README.md beside them that must not be taken for a skill. The profile folder comes from
// RegistrationTest.
class SkillsTest : public RegistrationTest {
 protected:
  SkillsTest() {
    for (const char* skill : {"intake-notes", "formulation", "supervision"}) {
      put(resources() / "skills" / skill / "SKILL.md", std::string("# ") + skill + "\n");
    }
    put(resources() / "skills" / "formulation" / "references" / "models.md", "CBT, ACT\n");
    put(resources() / "skills" / "README.md", "not a skill\n");
  }

  fs::path resources() const { return dir_ / "resources"; }
  fs::path target() const { return dir_ / "home" / ".claude" / "skills"; }
  std::string resources_text() const { return resources().string(); }

  // A separate void function because the ASSERT macros return from the function they stand in and
  // cannot be used in a constructor. A failure therefore ends put() alone, and its caller carries
  // on.
  static void put(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(make_directories(path.parent_path()));
    ASSERT_TRUE(write_file(path, text));
  }
};

TEST_F(SkillsTest, EverySkillFolderIsCopiedWithItsTreeAndCounted) {
  Result<Json> installed = claude_.install_bundled_skills(resources_text());
  ASSERT_TRUE(installed) << installed.error();
  // Only folders directly under "skills" count: the nested "references" is copied but not counted,
  // and README.md is neither.
  EXPECT_EQ(*installed, Json(3u));
  EXPECT_EQ(file_text(target() / "intake-notes" / "SKILL.md"), "# intake-notes\n");
  EXPECT_EQ(file_text(target() / "formulation" / "references" / "models.md"), "CBT, ACT\n");
  EXPECT_FALSE(fs::exists(target() / "README.md"));
}

TEST_F(SkillsTest, ASecondInstallReplacesFilesAndRemovesNothing) {
  ASSERT_TRUE(claude_.install_bundled_skills(resources_text()));
  put(target() / "formulation" / "my-notes.md", "mine\n");
  put(target() / "someone-elses" / "SKILL.md", "theirs\n");
  put(resources() / "skills" / "formulation" / "SKILL.md", "# formulation v2\n");
  Result<Json> installed = claude_.install_bundled_skills(resources_text());
  ASSERT_TRUE(installed);
  // The count is of folders copied in this run, not of those present: the target now holds four,
  // with "someone-elses".
  EXPECT_EQ(*installed, Json(3u));
  EXPECT_EQ(file_text(target() / "formulation" / "SKILL.md"), "# formulation v2\n");
  EXPECT_EQ(file_text(target() / "formulation" / "my-notes.md"), "mine\n");
  EXPECT_EQ(file_text(target() / "someone-elses" / "SKILL.md"), "theirs\n");
}

// The links sit at two levels that are filtered separately: the two inside "supervision" are
// skipped by copy_folder, and "linked-skill" by the loop over the skills, so it does not raise the
// count either.
TEST_F(SkillsTest, LinksAreNeitherFollowedNorCopied) {
  put(dir_ / "elsewhere" / "secret.txt", "private\n");
  fs::create_symlink(dir_ / "elsewhere" / "secret.txt", resources() / "skills" / "supervision" / "link.txt");
  fs::create_directory_symlink(dir_ / "elsewhere", resources() / "skills" / "supervision" / "linked-dir");
  fs::create_directory_symlink(dir_ / "elsewhere", resources() / "skills" / "linked-skill");
  Result<Json> installed = claude_.install_bundled_skills(resources_text());
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, Json(3u));
  EXPECT_TRUE(fs::exists(target() / "supervision" / "SKILL.md"));
  // symlink_status looks at the link itself, so a copied link would be noticed even if it led
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "supervision" / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "supervision" / "linked-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "linked-skill")));
}

TEST_F(SkillsTest, NothingIsWrittenThroughALinkInTheTargetAndModesAreKept) {
  put(resources() / "skills" / "formulation" / "scripts" / "score.sh", "#!/bin/sh\n");
  fs::permissions(resources() / "skills" / "formulation" / "scripts" / "score.sh",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The practitioner's own copies, linked into the skills folder from elsewhere.
  put(dir_ / "mine" / "SKILL.md", "my intake notes\n");
  // Two kinds of link are covered: a single file inside a real skill folder, and a whole skill
  // folder, which copy_folder must replace with a real one before it copies into it.
  put(dir_ / "mine" / "supervision" / "SKILL.md", "my supervision\n");
  // Also creates the skills folder itself, which the folder link two lines down needs as its
  // parent.
  fs::create_directories(target() / "intake-notes");
  fs::create_symlink(dir_ / "mine" / "SKILL.md", target() / "intake-notes" / "SKILL.md");
  fs::create_directory_symlink(dir_ / "mine" / "supervision", target() / "supervision");

  Result<Json> installed = claude_.install_bundled_skills(resources_text());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(file_text(dir_ / "mine" / "SKILL.md"), "my intake notes\n");
  EXPECT_EQ(file_text(dir_ / "mine" / "supervision" / "SKILL.md"), "my supervision\n");
  // Comparing the text alone would not tell a replaced link from a link that was written through,
  // so the kind of entry is checked too.
  EXPECT_FALSE(fs::is_symlink(target() / "intake-notes" / "SKILL.md"));
  EXPECT_EQ(file_text(target() / "intake-notes" / "SKILL.md"), "# intake-notes\n");
  EXPECT_FALSE(fs::is_symlink(target() / "supervision"));
  EXPECT_EQ(file_text(target() / "supervision" / "SKILL.md"), "# supervision\n");
  // The source script has mode 0750; without its execute bits the installed copy could not be run
  // directly.
  EXPECT_EQ(fs::status(target() / "formulation" / "scripts" / "score.sh").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(SkillsTest, FailuresNameWhatFailed) {
  // No skills folder at all.
  Result<Json> installed = claude_.install_bundled_skills((dir_ / "nowhere").string());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "skills source missing: " + (dir_ / "nowhere" / "skills").string());
  // The source is checked before the target folder is made, so a wrong resource path leaves the
  // profile untouched.
  EXPECT_FALSE(fs::exists(target()));

  // A skills entry that is a plain file fails at the listing, with the system's text.
  put(dir_ / "flat" / "skills", "not a folder\n");
  // The path exists, so it passes the check for a missing source, and the target folder is made
  // before the listing fails.
  installed = claude_.install_bundled_skills((dir_ / "flat").string());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Not a directory");

  // The target cannot be made: .claude is a file.
  fs::remove_all(dir_ / "home" / ".claude");
  // The case before has created .claude as a folder, which is why it is removed before a file can
  // take its name.
  put(dir_ / "home" / ".claude", "in the way\n");
  installed = claude_.install_bundled_skills(resources_text());
  ASSERT_FALSE(installed);
  EXPECT_FALSE(installed.error().empty());
  EXPECT_EQ(file_text(dir_ / "home" / ".claude"), "in the way\n");
}

// Skills copied before the failure are not rolled back. The order is formulation, intake-notes,
// supervision, so the first two are complete when the third fails.
TEST_F(SkillsTest, AFailureHalfWayKeepsWhatWasCopied) {
  // "formulation" sorts first; a folder in the way of "supervision"'s file stops the copy there.
  put(target() / "supervision" / "SKILL.md" / "blocker", "x\n");
  // The target's SKILL.md is a folder that is not empty, so the shipped file cannot take its
  // place.
  Result<Json> installed = claude_.install_bundled_skills(resources_text());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Is a directory");
  EXPECT_EQ(file_text(target() / "formulation" / "SKILL.md"), "# formulation\n");
  EXPECT_EQ(file_text(target() / "intake-notes" / "SKILL.md"), "# intake-notes\n");
}

}  // namespace
}  // namespace tessaline
