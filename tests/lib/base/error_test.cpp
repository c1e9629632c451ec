/*
 * Pins the exact wording of path errors, built from operation, path and errno, and checks that
 * fail converts into a failed Result keeping its text.
 */
#include "base/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(PathError, WordsTheOperationPathAndReason) {
  EXPECT_EQ(base::pathError("open", "/nope/x", ENOENT).message, "open /nope/x: no such file or directory");
  EXPECT_EQ(base::pathError("read", "k", EISDIR).message, "read k: is a directory");
}

TEST(Fail, CarriesTheText) {
  base::Result<int> r = base::fail("Blank email address.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Blank email address.");
}

}  // namespace
