/*
 * Checks that a fresh SpoolFile is an unlinked file only its owner can read or write, and that
 * copy_to reproduces every byte.
 */
#include "forge/task_logs.hpp"

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(SpoolFile, PrivateUnlinkedAndCopiedWhole) {
  auto spool = SpoolFile::create();
  ASSERT_TRUE(spool) << spool.error().message();
  struct stat info{};
  ASSERT_EQ(::fstat(spool->fd(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u);  // no name anyone could open

  std::string bytes;
  for (int i = 0; bytes.size() < (300 << 10); ++i) bytes += "line " + std::to_string(i) + "\n";
  // The explicit length 2 keeps the NUL byte, which would otherwise end the literal.
  bytes += std::string("\0\xff", 2);
  ASSERT_EQ(::write(spool->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::ostringstream out;
  ASSERT_TRUE(spool->copy_to(out));
  EXPECT_EQ(out.str(), bytes);
  // Again from the start.
  std::ostringstream again;
  // A second copy must be as complete as the first.
  ASSERT_TRUE(spool->copy_to(again));
  EXPECT_EQ(again.str(), bytes);
}

}  // namespace
}  // namespace tolvo
