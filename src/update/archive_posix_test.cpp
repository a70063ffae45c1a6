/*
 * Runs unpack_tar_gz on real gzip files in a scratch folder and compares the exact error texts or
 * the resulting tree. Archives come from two sources: the system's tar program for the formats met
 * in practice, and TarBuilder for contents that tar would not produce. The fixture gives each test
 * an empty output folder, and tests that unpack more than once empty it again between runs, since
 * leftovers would count as duplicates.
 */
#include "update/archive.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/file_text.h"
#include "platform/testing/scratch_dir.h"
#include "update/testing/release_fixture.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// Writes tar entries by hand, so that the tests can make archives no tar program would.
class TarBuilder {
 public:
  // Appends one ustar header, the data and its padding. Numbers are octal text with a closing NUL,
  // the form number() reads. Names are cut at 100 bytes, and a name of exactly 100 leaves no NUL
  // in its field. Returns the builder so that entries can be chained in archive order.
  TarBuilder& entry(const std::string& name, char type, const std::string& data = "",
                    unsigned mode = 0644, const std::string& link = "") {
    char header[512] = {};
    std::memcpy(header, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(header + 100, 8, "%07o", mode);
    std::snprintf(header + 108, 8, "%07o", 0u);
    std::snprintf(header + 116, 8, "%07o", 0u);
    std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    std::snprintf(header + 136, 12, "%011o", 0u);
    header[156] = type;
    std::memcpy(header + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // The checksum is summed over the finished header with its own field as spaces, so this must
    // follow the other fields. The six digits and NUL written afterwards leave the field's last
    // space in place, which number() accepts.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    bytes_.append(header, 512);
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  TarBuilder& file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    return entry(name, '0', data, mode);
  }
  // Two zero blocks end a tar. They go into the returned copy, so the builder itself stays open
  // for more entries.
  std::string finish() const { return bytes_ + std::string(1024, '\0'); }

 private:
  std::string bytes_;
};

// A failed ASSERT returns from this helper but does not stop the test that called it; the test's
// own checks then fail.
void write_gzip(const fs::path& path, const std::string& data) {
  gzFile out = ::gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(::gzwrite(out, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
  ::gzclose(out);
}

// Keeps the archive beside the output folder, not in it, so that the output holds nothing but
// unpacked entries.
class ArchiveTest : public ::testing::Test {
 protected:
  fs::path archive() const { return dir_ / "release.tar.gz"; }
  fs::path dest() const { return dir_ / "out"; }
  void SetUp() override { fs::create_directory(dest()); }

  Status unpack(const std::string& tar) {
    write_gzip(archive(), tar);
    return unpack_tar_gz(archive(), dest());
  }

  ScratchDir dir_;
};

TEST_F(ArchiveTest, UnpacksWhatTarMakesWithModesAndLongNames) {
  const fs::path program = dir_ / "program";
  // 120 characters in one folder name exceed the 100-byte name field, which forces a GNU long-name
  // record or a pax path record.
  const std::string long_dir = "resources/" + std::string(120, 'd');
  fs::create_directories(program / long_dir);
  // No file lies in this folder, so nothing but its own tar entry can create it.
  fs::create_directories(program / "empty");
  ASSERT_TRUE(write_file(program / "tessaline", "#!/bin/sh\n"));
  fs::permissions(program / "tessaline", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  // 70000 bytes is more than write_entry's 65536-byte buffer, so the data takes two rounds and
  // ends in a partly filled block.
  ASSERT_TRUE(write_file(program / long_dir / "page.html", std::string(70000, 'x')));
  ASSERT_TRUE(write_file(program / "version", "0.1.1079\n"));
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dest());
    fs::create_directory(dest());
    // ustar cannot hold the long name; the other two formats can.
    const bool long_names = std::string(format) != "ustar";
    // This changes the source tree for good, so ustar has to stay last in the list.
    if (!long_names) fs::remove_all(program / "resources");
    // Packing "." gives names such as "./tessaline" and an entry for the top folder itself, whose
    // name has no parts left.
    testing::run_tool("tar", {"--format=" + std::string(format), "-czf", archive().string(), "-C",
                              program.string(), "."});
    Status unpacked = unpack_tar_gz(archive(), dest());
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(testing::snapshot(dest()), testing::snapshot(program));
    struct stat st;
    ASSERT_EQ(::stat((dest() / "tessaline").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (long_names) {
      EXPECT_EQ(file_text(dest() / long_dir / "page.html").size(), 70000u);
    }
  }
}

TEST_F(ArchiveTest, RefusesEntriesThatAreNotPlainFilesOrFoldersInside) {
  struct Case {
    std::string tar;
    std::string error;
  };
  const Case cases[] = {
      {TarBuilder().file("../evil", "x").finish(),
       "the update archive holds an entry outside its folder: ../evil"},
      {TarBuilder().file("a/../../evil", "x").finish(),
       "the update archive holds an entry outside its folder: a/../../evil"},
      {TarBuilder().file("/etc/evil", "x").finish(),
       "the update archive holds an entry outside its folder: /etc/evil"},
      {TarBuilder().entry("link", '2', "", 0777, "/etc/passwd").finish(),
       "the update archive holds link, which is neither a file nor a folder"},
      {TarBuilder().file("a", "x").entry("b", '1', "", 0644, "a").finish(),
       "the update archive holds b, which is neither a file nor a folder"},
      {TarBuilder().entry("dev", '3').finish(),
       "the update archive holds dev, which is neither a file nor a folder"},
      {TarBuilder().file("a", "1").file("./a", "2").finish(), "the update archive holds ./a twice"},
      {TarBuilder().finish(), "the update archive is empty"},
      {std::string(2048, 'x'), "the update archive is not a tar archive"},
  };
  for (const Case& c : cases) {
    // Without this, the "a" left by the hard-link case would make the duplicate case fail on its
    // first entry, with another name in the text.
    fs::remove_all(dest());
    fs::create_directory(dest());
    Status unpacked = unpack(c.tar);
    ASSERT_FALSE(unpacked) << c.error;
    EXPECT_EQ(unpacked.error(), c.error);
  }
  // Both names with ".." would resolve to this path from the output folder.
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

TEST_F(ArchiveTest, RefusesDamagedOrCutOffArchives) {
  // The layout: header at 0, data at 512, second header at 1024, its data from 1536 to 6656, then
  // 1024 zero bytes. Length 2000 stops 464 bytes into "big"; length 6656 leaves both files whole,
  // so the next header read is what fails.
  const std::string tar = TarBuilder().file("version", "0.1.1079\n").file("big", std::string(5000, 'b')).finish();
  // Cut inside the second file's data, and cut before the end blocks.
  for (std::size_t length : {std::size_t{2000}, tar.size() - 1024}) {
    fs::remove_all(dest());
    fs::create_directory(dest());
    Status unpacked = unpack(tar.substr(0, length));
    ASSERT_FALSE(unpacked) << length;
    EXPECT_EQ(unpacked.error(), "the update archive is damaged or cut off") << length;
  }
  // A changed header byte breaks its checksum.
  std::string damaged = tar;
  // Byte 10 of the name field lies behind the NUL that ends "big", so the name still reads the
  // same and the checksum alone reveals the change. One good entry came before, hence "damaged"
  // and not "not a tar archive".
  damaged[1024 + 10] ^= 1;  // the second header ("big") follows one header and one data block
  fs::remove_all(dest());
  fs::create_directory(dest());
  EXPECT_EQ(unpack(damaged).error(), "the update archive is damaged or cut off");
  // A gzip stream cut short.
  write_gzip(archive(), tar);
  std::string gz = file_text(archive());
  // The tar inside was whole; here gzread fails or runs short, which GzFile::read reports as
  // false.
  ASSERT_TRUE(write_file(archive(), gz.substr(0, gz.size() / 2)));
  fs::remove_all(dest());
  fs::create_directory(dest());
  EXPECT_EQ(unpack_tar_gz(archive(), dest()).error(), "the update archive is damaged or cut off");
}

TEST_F(ArchiveTest, RefusesArchivesPastTheUnpackLimits) {
  // 8 MiB of zeros: a few KiB of gzip.
  const std::string bomb =
      TarBuilder().entry("resources", '5').file("zeros", std::string(8u << 20, '\0')).finish();
  write_gzip(archive(), bomb);
  EXPECT_LT(std::filesystem::file_size(archive()), 100000u);
  // One byte below the 8388608 the file needs, while two entries are well within the entry limit,
  // so the byte limit decides.
  EXPECT_EQ(unpack_tar_gz(archive(), dest(), {.max_bytes = (8u << 20) - 1, .max_entries = 10}).error(),
            "the update archive unpacks to more than 8388607 bytes");
  // Refused before its data was written.
  EXPECT_FALSE(fs::exists(dest() / "zeros"));
  fs::remove_all(dest());
  fs::create_directory(dest());
  // Both limits are met exactly, 8388608 bytes and two entries, which shows that they are
  // inclusive.
  EXPECT_TRUE(unpack_tar_gz(archive(), dest(), {.max_bytes = 8u << 20, .max_entries = 2}));

  TarBuilder many;
  for (int i = 0; i < 5; ++i) many.file("f" + std::to_string(i), "x");
  write_gzip(archive(), many.finish());
  fs::remove_all(dest());
  fs::create_directory(dest());
  // Five files of one byte stay far below 100 bytes, so the entry count decides: f0 to f3 are
  // written and the fifth header is refused.
  EXPECT_EQ(unpack_tar_gz(archive(), dest(), {.max_bytes = 100, .max_entries = 4}).error(),
            "the update archive holds more than 4 entries");
  EXPECT_FALSE(fs::exists(dest() / "f4"));
}

TEST_F(ArchiveTest, KeepsNoWriteBitsForOthersAndNoSpecialBits) {
  // 06777 & 0555 is 0555, and the owner's write bit makes it 0755, with set-user-ID and
  // set-group-ID gone. 0666 becomes 0444 and then 0644. fchmod ignores the umask, so the values
  // hold whatever the umask is.
  ASSERT_TRUE(unpack(TarBuilder().file("tool", "x", 06777).file("data", "y", 0666).finish()));
  struct stat st;
  ASSERT_EQ(::stat((dest() / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace tessaline
