#include "platform/os_error.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win_util_win.h"

namespace tessaline {
namespace {

TEST(OsErrorWinTest, LeadInAndTheSystemsTextWithoutTheLineBreak) {
  // The system's own words: Wine's message table words some errors differently from Windows.
  struct Case {
    DWORD code;
    const char* windows;
    const char* wine;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.", "File not found."},
      {ERROR_ACCESS_DENIED, "Access is denied.", "Access denied."},
  };
  for (const Case& c : cases) {
    const std::string expected =
        std::string("Failed to run uv: ") + (win::running_under_wine() ? c.wine : c.windows);
    EXPECT_EQ(os_error("Failed to run uv: ", c.code).text, expected);
    ::SetLastError(c.code);
    EXPECT_EQ(last_os_error("Failed to run uv: ").text, expected);
  }
  // A code the system has no text for still gives a readable one.
  const std::string unknown = os_error_text(0x2000FFFF);
  EXPECT_NE(unknown.find("536936447"), std::string::npos) << unknown;
}

}  // namespace
}  // namespace tessaline
