/*
 * Checks the behaviour the file functions promise whatever the platform, together with the UTF-8
 * check and the naming of temporaries. Most tests set up files in a ScratchDir, make one call and
 * compare the content, the failure reason or the exact list of names left in the folder, which is
 * how a forgotten temporary shows up. Two tests run writer threads against a single target, to
 * show that replacements neither disturb each other nor expose a half-written file to a reader.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scratch_dir.h"
#include "support/utf8.h"

namespace tessaline {
namespace {

// Malformed rows such as the overlong forms and the surrogate have lead and continuation bytes in
// the right places, so a check of the bit patterns alone would accept them. EXPECT lets the
// remaining rows run after one fails.
TEST(Utf8Test, AcceptsWellFormedAndRejectsMalformedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // é, €, an emoji
      {"\xEF\xBB\xBFwith bom", true},
      {"\x80", false},                  // stray continuation byte
      {"\xC3", false},                  // cut short
      {"\xE2\x82", false},              // cut short
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x80\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xC3\x28", false},              // bad continuation
      {"latin-1 caf\xE9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(FilesTest, ReadTellsMissingAndNotUtf8ApartFromSuccess) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "good.txt", "line one\r\nzw\xC3\xB6lf\n").ok());
  ASSERT_TRUE(write_file(dir / "latin1.txt", "caf\xE9").ok());

  // Starts at a value other than kNone, so the check after the successful read proves that
  // read_file sets it on success too.
  ReadFailure why = ReadFailure::kOther;
  Result<std::string> good = read_file(dir / "good.txt", &why);
  ASSERT_TRUE(good.ok()) << good.error();
  // The \r\n comes back unchanged: reading does not translate line ends.
  EXPECT_EQ(good.value(), "line one\r\nzw\xC3\xB6lf\n");
  EXPECT_EQ(why, ReadFailure::kNone);

  Result<std::string> latin1 = read_file(dir / "latin1.txt", &why);
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(why, ReadFailure::kNotUtf8);
  EXPECT_EQ(latin1.error(), kNotUtf8Text);
  // The same file reads without error as bytes, since only read_file demands UTF-8.
  Result<std::string> bytes = read_file_bytes(dir / "latin1.txt");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), "caf\xE9");

  Result<std::string> missing = read_file(dir / "missing.txt", &why);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(why, ReadFailure::kNotFound);
  // The system's wording differs between platforms, so the test asks only for some text that is
  // not the UTF-8 message.
  EXPECT_FALSE(missing.error().empty());
  EXPECT_NE(missing.error(), kNotUtf8Text);

  Result<std::string> folder = read_file(dir.path(), &why);
  ASSERT_FALSE(folder.ok());
  // The folder exists, so the failure must not be reported as kNotFound.
  EXPECT_EQ(why, ReadFailure::kOther);
}

TEST(FilesTest, WriteFileTruncatesAnExistingFile) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "f", "a much longer first text").ok());
  // Without truncation the 5 new bytes would cover only the start of the 24 old ones and leave
  // "shorth longer first text".
  ASSERT_TRUE(write_file(dir / "f", "short").ok());
  EXPECT_EQ(read_file(dir / "f").value(), "short");
}

TEST(FilesTest, DefaultTemporaryIsTheWholeNamePlusTmp) {
  // The suffix is added to the whole name. Replacing the extension instead would give config.tmp,
  // which config.json in the same folder would share.
  EXPECT_EQ(default_temp_path(std::filesystem::path("d") / "config.yaml"),
            std::filesystem::path("d") / "config.yaml.tmp");
  EXPECT_EQ(default_temp_path(std::filesystem::path("d") / ".env"), std::filesystem::path("d") / ".env.tmp");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  const Result<std::vector<DirEntry>> entries = list_directory(dir);
  EXPECT_TRUE(entries.ok()) << entries.error();
  // A failed listing has been recorded as a failure above; the caller then gets an empty list
  // instead of the value of a failed result.
  if (entries) {
    for (const DirEntry& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

TEST(FilesTest, AtomicReplaceWritesThroughTheTemporaryAndLeavesNoneBehind) {
  ScratchDir dir;
  const auto target = dir / "x.json";
  ASSERT_TRUE(write_file(target, "old").ok());
  // A leftover temporary of an interrupted write is another writer's name: not touched, not used
  // (the start-up cleanup removes it).
  ASSERT_TRUE(write_file(dir / "x.json.tmp", "stale leftover").ok());

  // The path passed is only the stem for temporary names. The writer takes a name of its own
  // derived from it, so the leftover keeps its text.
  ASSERT_TRUE(replace_file_atomically(target, "new", dir / "x.json.tmp").ok());
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(read_file(dir / "x.json.tmp").value(), "stale leftover");

  ASSERT_TRUE(replace_file_atomically(dir / "fresh.yaml", "created").ok());
  EXPECT_EQ(read_file(dir / "fresh.yaml").value(), "created");
  // The exact list shows that neither replacement left its own temporary behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.yaml", "x.json", "x.json.tmp"}));
}

TEST(FilesTest, FailedAtomicReplaceKeepsTheOldTargetAndRemovesItsTemporary) {
  ScratchDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file(target, "old").ok());
  // The temporary cannot be created in a missing folder, so the call fails before it reaches the
  // target.
  Status replaced = replace_file_atomically(target, "new", dir / "missing-folder" / "state.json.tmp");
  EXPECT_FALSE(replaced.ok());
  EXPECT_FALSE(replaced.error().empty());
  EXPECT_EQ(read_file(target).value(), "old");

  // A target that is a non-empty folder cannot be replaced; the written temporary goes again.
  ASSERT_TRUE(make_directories(dir / "folder" / "child").ok());
  EXPECT_FALSE(replace_file_atomically(dir / "folder", "x").ok());
  EXPECT_EQ(examine(dir / "folder").value(), FileKind::kDirectory);
  // No name starting with folder.tmp may remain from the refused replacement.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "state.json"}));
}

TEST(FilesTest, ConcurrentWritersOfOneFileNeverBreakEachOther) {
  // Two writers of one file (two registrations, a deep-link code against the practice form) each
  // get their own temporary; every replace succeeds and the file is one writer's whole text.
  ScratchDir dir;
  const auto target = dir / ".claude.json";
  // Both length and letter differ, so any mixture is visible: 30 KB of b written over 40 KB of a
  // would leave 10 KB of a at the end.
  const std::string texts[] = {std::string(40 * 1024, 'a'), std::string(30 * 1024, 'b'),
                               std::string(20 * 1024, 'c')};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const std::string& text : texts) {
    // The captured references stay valid because the threads are joined before target, texts and
    // failures go out of scope.
    writers.emplace_back([&target, &text, &failures] {
      // Three writers with 100 rounds each make 300 replacements compete for one target.
      for (int i = 0; i < 100; ++i) {
        if (Status replaced = replace_file_atomically(target, text, default_temp_path(target));
            !replaced) {
          ADD_FAILURE() << replaced.error();
          ++failures;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string now = read_file(target).value();
  // Which writer comes last is not fixed, so any of the three whole texts is right.
  EXPECT_TRUE(now == texts[0] || now == texts[1] || now == texts[2]) << now.size();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".claude.json"});
}

// A suffix is a dot, digits, a hyphen and digits: ".4211-7" after the stem passes, while ".4211-"
// and ".-7" each lack a number and "4211-7" lacks the dot. The real file, config.yaml, must not
// match, or a cleanup going by this check would take it for a leftover.
TEST(FilesTest, TemporaryNamesAreTheStemOrTheStemWithAWritersSuffix) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {"config.yaml.tmp", true},        {"config.yaml.tmp.4211-7", true},
      {"config.yaml.tmp.1-123456789", true},
      {"config.yaml", false},           {"config.yaml.tmp.bak", false},
      {"config.yaml.tmp.4211", false},  {"config.yaml.tmp.4211-", false},
      {"config.yaml.tmp.-7", false},    {"config.yaml.tmp4211-7", false},
      {"config.yaml.tmp.42x1-7", false}, {"other.tmp.4211-7", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name, "config.yaml.tmp"), c.temporary) << c.name;
}

TEST(FilesTest, ReaderNeverSeesATornFile) {
  ScratchDir dir;
  const auto target = dir / "big.json";
  // Two lengths and two letters make a cut-off text as well as a mixed one differ from both.
  const std::string first(256 * 1024, 'a');
  const std::string second(200 * 1024, 'b');
  ASSERT_TRUE(write_file(target, first).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      // The file starts as first and round 0 writes second, so the content changes with every
      // round.
      EXPECT_TRUE(replace_file_atomically(target, i % 2 ? first : second).ok());
    }
    // Set only after the last replacement, so the reader below keeps reading while the file is
    // being replaced.
    done = true;
  });
  int reads = 0;
  while (!done) {
    Result<std::string> seen = read_file(target);
    // Windows may refuse a read at the moment of the rename; a refusal is not a torn file.
    if (!seen) continue;
    ++reads;
    ASSERT_TRUE(seen.value() == first || seen.value() == second) << "torn read of size " << seen->size();
  }
  writer.join();
  // Guards against an empty pass, in which every read was refused and nothing was compared.
  EXPECT_GT(reads, 0);
}

TEST(FilesTest, CopyReplacesTheTargetAndReportsAMissingSource) {
  ScratchDir dir;
  // The length is given because the text holds a zero byte: as a plain C string it would end after
  // "bin", 3 bytes instead of 7.
  ASSERT_TRUE(write_file(dir / "from", std::string("bin\0ary", 7)).ok());
  // Longer than the source, so leftover bytes at the end would show in the comparison.
  ASSERT_TRUE(write_file(dir / "to", "previous, longer content").ok());
  ASSERT_TRUE(copy_regular_file(dir / "from", dir / "to").ok());
  EXPECT_EQ(read_file_bytes(dir / "to").value(), std::string("bin\0ary", 7));
  EXPECT_FALSE(copy_regular_file(dir / "missing", dir / "to2").ok());
  // A missing source must not leave an empty target behind.
  EXPECT_EQ(examine(dir / "to2").value(), FileKind::kMissing);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"from", "to"}));
}

TEST(FilesTest, MakeDirectoriesCreatesEveryLevelAndRefusesAFileInTheWay) {
  ScratchDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(make_directories(deep).ok());
  EXPECT_EQ(examine(deep).value(), FileKind::kDirectory);
  EXPECT_TRUE(make_directories(deep).ok());  // already there
  ASSERT_TRUE(write_file(dir / "file", "x").ok());
  // An existing path counts as success only when it is a folder; a file there is an error, also
  // when it stands where a parent folder is needed.
  EXPECT_FALSE(make_directories(dir / "file").ok());
  EXPECT_FALSE(make_directories(dir / "file" / "below").ok());
}

TEST(FilesTest, ExamineAndListTellKindsApart) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir / "b.txt", "x").ok());
  ASSERT_TRUE(make_directories(dir / "a-dir").ok());
  ASSERT_TRUE(write_file(dir / "C.txt", "x").ok());

  EXPECT_EQ(examine(dir / "b.txt").value(), FileKind::kFile);
  EXPECT_EQ(examine(dir / "a-dir").value(), FileKind::kDirectory);
  EXPECT_EQ(examine(dir / "nothing").value(), FileKind::kMissing);
  // A path below a plain file is reported as missing, not as an error.
  EXPECT_EQ(examine(dir / "b.txt" / "below").value(), FileKind::kMissing);
  EXPECT_TRUE(path_exists(dir / "b.txt"));
  EXPECT_FALSE(path_exists(dir / "nothing"));

  Result<std::vector<DirEntry>> listed = list_directory(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "C.txt");  // byte order: upper case first
  EXPECT_EQ((*listed)[0].kind, FileKind::kFile);
  EXPECT_EQ((*listed)[1].name, "a-dir");
  EXPECT_EQ((*listed)[1].kind, FileKind::kDirectory);
  EXPECT_EQ((*listed)[2].name, "b.txt");
  // A missing folder is a failure and not an empty list, so callers can tell the two apart.
  EXPECT_FALSE(list_directory(dir / "nothing").ok());
}

}  // namespace
}  // namespace tessaline
