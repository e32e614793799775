/*
 * Checks file writing, path clean-up, directory creation and environment lookups against the real
 * file system, reading results back through stat(), readdir() and read_file(). Tests on the
 * fixture work inside a scratch directory. Those that change process-wide state (working
 * directory, PWD, HOME) put it back at their end.
 */
#include "platform/files.hpp"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // With an empty `dir_`, a path such as `dir_ + "/state.json"` would land in the root directory,
  // so the test body is not run then.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    return names;
  }
  static mode_t mode_of(const std::string& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    // Drops the file type bits: a regular file's 0100600 becomes 0600. `info` starts zeroed, so a
    // failed stat() gives 0.
    return info.st_mode & 07777;
  }

  test_support::TempDir scratch_{"tolvo-files"};
  const std::string dir_ = scratch_.str();
};

TEST_F(FilesTest, WriteAtomicSetsModeAndReplaces) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    const std::string path = dir_ + "/state.json";
    ASSERT_TRUE(write_file_atomic(path, "first", mode));
    ASSERT_TRUE(write_file_atomic(path, "second", mode));
    EXPECT_EQ(*read_file(path), "second");
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});  // no temporary left
    ::unlink(path.c_str());
  }
}

TEST_F(FilesTest, WriteAtomicFailureLeavesOldFileAndNoTemporary) {
  const std::string path = dir_ + "/keep";
  ASSERT_TRUE(write_file_atomic(path, "old", 0600));
  // A directory in the way of the rename.
  const std::string blocked = dir_ + "/sub";
  ASSERT_TRUE(make_dirs(blocked + "/inner", 0700));
  // rename() cannot put a regular file over a directory, so this write gets as far as its last
  // step and fails there.
  auto failed = write_file_atomic(blocked, "new", 0600);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("rename"), std::string::npos) << failed.error().message();
  EXPECT_EQ(failed.error().kind(), ErrorKind::rename_failed);
  // These are `keep` and `sub`; the temporary file belongs in this same directory, so a leftover
  // would make three.
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(*read_file(path), "old");

  auto no_dir = write_file_atomic(dir_ + "/missing/file", "x", 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().message().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(no_dir.error().kind(), ErrorKind::other);
}

TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "a/../../b" gives "../b": the first ".." cancels "a", the second has nothing left to cancel
  // and stays, whereas right after a leading "/" it is dropped.
  for (const Case& c : std::initializer_list<Case>{
           {"", "."},
           {"/", "/"},
           {"//a///b/", "/a/b"},
           {"a/./b/.", "a/b"},
           {"a/b/../c", "a/c"},
           {"a/..", "."},
           {"../../a", "../../a"},
           {"/../a", "/a"},
           {"a/../../b", "../b"},
       }) {
    EXPECT_EQ(clean_path(c.in), c.out) << c.in;
  }
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = read_file(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: no such file or directory");
  // Opening a directory for reading succeeds and the read fails, hence "read" rather than "open"
  // in the message.
  auto directory = read_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(file_exists(dir_ + "/nope"));
  EXPECT_TRUE(file_exists(dir_));
}

TEST_F(FilesTest, MakeDirs) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(make_dirs(deep, 0700));
  EXPECT_EQ(mode_of(deep), mode_t{0700});
  EXPECT_TRUE(make_dirs(deep + "/", 0700));  // existing is fine
  ASSERT_TRUE(write_file_atomic(dir_ + "/file", "", 0600));
  auto blocked = make_dirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(blocked);
  // The error names the prefix that is in the way, not the whole path asked for.
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FilesTest, CurrentDirKeepsLogicalPath) {
  ASSERT_TRUE(make_dirs(dir_ + "/real", 0700));
  const std::string link = dir_ + "/tolvo-slot-3";
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), link.c_str()), 0);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  const std::string saved_pwd = env_or_empty("PWD");
  ASSERT_EQ(::chdir(link.c_str()), 0);

  ::setenv("PWD", link.c_str(), 1);
  EXPECT_EQ(*current_dir(), link);
  ::setenv("PWD", "/", 1);  // stale: not this directory
  char real[4096];
  // The scratch path may itself contain symbolic links, so the expected value is resolved too.
  ASSERT_NE(::realpath((dir_ + "/real").c_str(), real), nullptr);
  EXPECT_EQ(*current_dir(), std::string(real));

  ASSERT_EQ(::chdir(saved), 0);
  ::setenv("PWD", saved_pwd.c_str(), 1);
}

TEST(HomeDirTest, PrefersHome) {
  const std::string saved = env_or_empty("HOME");
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(*home_dir(), "/somewhere/else");
  ::unsetenv("HOME");
  // EXPECT rather than ASSERT: a failure here must not return before HOME is restored.
  EXPECT_TRUE(home_dir());  // from the password database
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tolvo
