#include "platform/deep_link_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win_util_win.h"

namespace tessaline {
namespace {

using ::testing::HasSubstr;

// A string value, or nullopt when the key or value is missing.
std::optional<std::wstring> read_value(HKEY root, const std::wstring& path, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD bytes = sizeof buffer;
  if (::RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// Registers a scheme of its own for the test and removes it again.
class UrlSchemeWinTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Classes\\" + scheme_).c_str());
  }

  const std::wstring scheme_ = L"tessaline-test-" + std::to_wstring(::GetCurrentProcessId());
  const std::filesystem::path executable_ =
      win::path_from_utf8("C:\\Program Files\\Tessaline \xD0\xBF\xD1\x80\xD0\xBE\xD0\xB1\xD0\xB0\\tessaline.exe");
};

TEST_F(UrlSchemeWinTest, RegistersThePerUserClassesKeyWithTheLinkAsOneArgument) {
  ASSERT_TRUE(register_url_scheme({win::to_utf8(scheme_), "Tessaline", executable_}).ok());
  const std::wstring key = L"Software\\Classes\\" + scheme_;
  EXPECT_EQ(read_value(HKEY_CURRENT_USER, key, nullptr), L"URL:Tessaline");
  EXPECT_EQ(read_value(HKEY_CURRENT_USER, key, L"URL Protocol"), L"");
  EXPECT_EQ(read_value(HKEY_CURRENT_USER, key + L"\\shell\\open\\command", nullptr),
            L"\"" + executable_.native() + L"\" \"%1\"");

  // Registering again replaces the earlier command.
  const std::filesystem::path moved = L"D:\\Tessaline\\tessaline.exe";
  ASSERT_TRUE(register_url_scheme({win::to_utf8(scheme_), "Tessaline", moved}).ok());
  EXPECT_EQ(read_value(HKEY_CURRENT_USER, key + L"\\shell\\open\\command", nullptr),
            L"\"D:\\Tessaline\\tessaline.exe\" \"%1\"");
}

TEST_F(UrlSchemeWinTest, TheShellSeesTheSchemeUnderClassesRoot) {
  ASSERT_TRUE(register_url_scheme({win::to_utf8(scheme_), "Tessaline", executable_}).ok());
  // Windows shows the per-user classes under HKEY_CLASSES_ROOT, where the shell looks.
  std::optional<std::wstring> merged = read_value(HKEY_CLASSES_ROOT, scheme_, L"URL Protocol");
  if (!merged && win::running_under_wine()) {
    GTEST_SKIP() << "Wine's HKEY_CLASSES_ROOT does not show the per-user classes";
  }
  EXPECT_EQ(merged, L"");
}

TEST_F(UrlSchemeWinTest, RefusesSchemesThatAreNotPlainLowerCase) {
  for (const char* scheme : {"", "Tessaline", "tess aline", "1abc", "a\\b"}) {
    Status registered = register_url_scheme({scheme, "Tessaline", executable_});
    ASSERT_FALSE(registered.ok()) << scheme;
    EXPECT_THAT(registered.error(), HasSubstr("not a lower-case scheme"));
  }
}

}  // namespace
}  // namespace tessaline
