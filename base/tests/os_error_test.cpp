#include "base/src/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(OsErrorText, DescriptionThenTheNumber) {
  // The test process keeps the C locale, where strerror gives the same
  // descriptions.
  for (int err : {ENOENT, EIO, EAGAIN, ENOSYS, EINVAL}) {
    EXPECT_EQ(base::os_error_text(err), std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(OsErrorText, UnknownNumbersAreNamed) {
  EXPECT_EQ(base::os_error_text(9999), "Unknown error 9999 (os error 9999)");
  EXPECT_EQ(base::os_error_text(-3), "Unknown error -3 (os error -3)");
}

}  // namespace
