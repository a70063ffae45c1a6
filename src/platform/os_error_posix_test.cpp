/*
 * Checks the POSIX error texts by their exact wording, for a code passed in and for one left in
 * errno.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/os_error.h"

namespace tessaline {
namespace {

TEST(OsErrorPosixTest, LeadInIsFollowedByTheSystemsText) {
  EXPECT_EQ(os_error("Failed to run uv: ", ENOENT).text, "Failed to run uv: No such file or directory");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied");
  errno = EEXIST;
  EXPECT_EQ(last_os_error("Could not write .env: ").text, "Could not write .env: File exists");
  // An unknown number must still give some text; its wording is left open.
  EXPECT_FALSE(os_error_text(99999).empty());
}

}  // namespace
}  // namespace tessaline
