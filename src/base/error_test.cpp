/*
 * Checks that wrapping an error extends its text but not its kind, and that asking a success for
 * its error is allowed.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(Error, WrappingAddsContextAndKeepsTheKindOfTheCause) {
  Result<void> inner = fail(Error(ErrorKind::rename_failed, "rename a b: permission denied"));
  Result<void> outer = fail_wrap("saving", inner.error());
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message(), "saving: rename a b: permission denied");
  // The outer error's own kind is `other`; kind() reads the innermost one instead.
  EXPECT_EQ(outer.error().kind(), ErrorKind::rename_failed);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::other);
}

TEST(Error, ErrorOfASuccessIsEmptyNotACrash) {
  const Result<void> done = ok();
  ASSERT_TRUE(done);
  EXPECT_EQ(done.error().message(), "");
  EXPECT_EQ(done.error().kind(), ErrorKind::other);
  EXPECT_EQ(done.error().cause(), nullptr);
}

}  // namespace
}  // namespace tolvo
