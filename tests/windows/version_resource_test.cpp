// The version resource and icon of the Windows executable, read back from the stand-in that
// links them (tests/windows/host_stand_in.cpp) the way Explorer's properties page reads them.

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

// Uses EXPECT because a fatal assertion can only return from a void function; when the folder
// lookup fails, the test is marked as failed and the caller goes on with an empty path.
std::wstring stand_in() {
  Result<std::filesystem::path> dir = executable_dir();
  EXPECT_TRUE(dir);
  return dir ? (*dir / TESSALINE_HOST_STAND_IN_NAME).native() : std::wstring();
}

// A file that cannot be opened leaves the text empty, and parse then throws, so the test fails
// there instead of comparing against empty settings.
nlohmann::json app_config() {
  std::ifstream in(std::string(TESSALINE_SOURCE_DIR) + "/config/app.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// SetUp reads the whole version block into data_ before the test body runs. VerQueryValueW hands
// out pointers into that buffer, so data_ must not be resized while a queried value is in use.
class VersionResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring file = stand_in();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    // A size of zero means the call failed; the fatal assertion also keeps the test body from
    // running on an empty buffer.
    ASSERT_NE(size, 0u) << "no version resource in " << win::to_utf8(file);
    data_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, data_.data()));
  }

  // Gives "<missing>" for an absent or empty entry, so a failed comparison names the problem. The
  // conversion relies on the value's terminating null, not on length.
  std::string string_value(const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    // The one translation the resource declares: U.S. English (0409), Unicode (04B0).
    const std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
    if (!::VerQueryValueW(data_.data(), path.c_str(), &value, &length) || length == 0) return "<missing>";
    return win::to_utf8(static_cast<const wchar_t*>(value));
  }

  std::vector<char> data_;
};

TEST_F(VersionResourceTest, CarriesTheConfiguredVersionsAndNames) {
  const nlohmann::json config = app_config();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(data_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  auto dotted = [](DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
           std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
  };
  // The numbers Windows compares (installers, the update check) and the texts it shows.
  const std::string file_version = config["bundle"]["windows"]["file_version"];
  EXPECT_EQ(file_version, config["version"].get<std::string>() + ".0");
  EXPECT_EQ(dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), file_version);
  EXPECT_EQ(dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), file_version);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // The mask tells which flag bits are valid; the others are left out of the check.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug or pre-release flag";

  const std::string version_string = config["bundle"]["windows"]["version_string"];
  const std::string product = config["product_name"];
  EXPECT_EQ(string_value(L"FileVersion"), version_string);
  EXPECT_EQ(string_value(L"ProductVersion"), version_string);
  EXPECT_EQ(string_value(L"ProductName"), product);
  EXPECT_EQ(string_value(L"FileDescription"), product);
  EXPECT_EQ(string_value(L"CompanyName"), config["bundle"]["publisher"].get<std::string>());
  EXPECT_EQ(string_value(L"OriginalFilename"), "tessaline.exe");

  // Laid out as the resource stores it, language word first, because the query result is read
  // through this type directly.
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
  // Equal to one entry exactly: a second translation would double the length and fail here.
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0x0409);
  // 1200 is 0x04B0 in decimal, the second half of the block name that string_value looks up.
  EXPECT_EQ(translation->code_page, 1200);
}

// The last parameter carries the caller's vector. A resource with an integer id has that id in
// place of a string pointer, so it must not be dereferenced: id 1 is recorded as "#1". Returning
// TRUE continues the enumeration.
BOOL CALLBACK collect_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  auto* out = reinterpret_cast<std::vector<std::wstring>*>(names);
  out->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name))
                                      : std::wstring(name));
  return TRUE;
}

TEST(VersionResourceIconTest, TheApplicationIconIsTheFirstIconGroup) {
  // Mapped as data, so the executable's resources can be read without running its code.
  HMODULE module = ::LoadLibraryExW(stand_in().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  std::vector<std::wstring> groups;
  ::EnumResourceNamesW(module, RT_GROUP_ICON, collect_name, reinterpret_cast<LONG_PTR>(&groups));
  // Explorer and the taskbar show the first group, made of every image of the shipped icon.ico.
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front(), L"APPICON");
  HRSRC group = ::FindResourceW(module, L"APPICON", RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  // GRPICONDIR: reserved, type (1 = icon), count.
  const auto* header = static_cast<const WORD*>(::LockResource(::LoadResource(module, group)));
  ASSERT_NE(header, nullptr);
  // ICONDIR of the file has the same three words at its start.
  std::ifstream ico(std::string(TESSALINE_SOURCE_DIR) + "/icons/icon.ico", std::ios::binary);
  unsigned char file_header[6] = {};
  ASSERT_TRUE(ico.read(reinterpret_cast<char*>(file_header), sizeof file_header));
  // The count is stored low byte first: bytes 6 and 0 give 6 images.
  const WORD images_in_file = static_cast<WORD>(file_header[4] | (file_header[5] << 8));
  EXPECT_GT(images_in_file, 0);
  // The header points into the mapped module, so these reads have to come before FreeLibrary.
  EXPECT_EQ(header[1], 1);
  EXPECT_EQ(header[2], images_in_file);
  ::FreeLibrary(module);
}

}  // namespace
}  // namespace tessaline
