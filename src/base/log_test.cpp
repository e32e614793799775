/*
 * Runs the real log functions with standard error redirected to a temporary file and compares the
 * bytes that arrive there. The same kind of file serves to check the device and inode match for
 * the journal. The priority test needs no redirection, since it only looks at the wording of a
 * message.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

// What `write` sent to standard error.
std::string stderr_of(void (*write)(std::string_view), std::string_view message) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return "tmpfile failed";
  // The log functions write to the descriptor, not to a stdio stream, so the descriptor itself is
  // swapped and this copy is what brings the old one back.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  write(message);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out(4096, '\0');
  // The write moved the file offset that both descriptors share, so pread names offset 0 itself.
  // The resize then cuts the buffer to the bytes read, at most 4096.
  out.resize(::pread(::fileno(file), out.data(), out.size(), 0));
  std::fclose(file);
  return out;
}

TEST(LogLines, NetworkValuesCannotForgeALine) {
  struct Case {
    std::string message, line;
  } cases[] = {
      {"dispatcher: assigned quarnell/tolvo#7 to tolvo-slot-1", "dispatcher: assigned quarnell/tolvo#7 to tolvo-slot-1\n"},
      {"already ends in a newline\n", "already ends in a newline\n"},
      {"repo=evil\n2026/01/01 00:00:00 dispatcher: forged", "repo=evil\\n2026/01/01 00:00:00 dispatcher: forged\n"},
      {"cr\rtab\tesc\x1b[2Jdel\x7f", "cr\\rtab\\tesc\\x1b[2Jdel\\x7f\n"},
      {"ünïcödé stays", "ünïcödé stays\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stderr_of(log_plain, c.message), c.line);
    const std::string timed = stderr_of(log_line, c.message);
    // The clock takes 19 characters and the blank after it one. Checking the length first also
    // keeps substr(20) from throwing on a short line.
    ASSERT_GT(timed.size(), 20u);
    EXPECT_EQ(timed.substr(20), c.line) << timed;  // after "YYYY/MM/DD HH:MM:SS "
  }
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

TEST(JournalLines, PriorityFollowsTheWording) {
  struct Case {
    const char* message;
    int priority;
  };
  const Case cases[] = {
      {"dispatcher: listening on :18081", 6},
      {"warning: config.yaml:3: unknown setting \"x\" (ignored)", 4},
      {"dispatcher: ignoring /claude from user \"bob\": permission \"read\"", 4},
      {"dispatcher: relay re-register failed: connection refused", 3},
      {"dispatcher: matrix sync exited: 401", 3},
      {"dispatcher: slot tolvo-slot-1 unreachable: timeout", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(log_priority(c.message), c.priority) << c.message;
}

TEST(JournalLines, JournalStreamMustNameTheOpenFile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct stat info {};
  ASSERT_EQ(::fstat(::fileno(file), &info), 0);
  const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  // Same device, next inode: only the inode comparison can reject this one.
  const std::string other = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  EXPECT_TRUE(is_journal_stream(::fileno(file), mine.c_str()));
  // A variable inherited from a parent whose stream was the journal.
  EXPECT_FALSE(is_journal_stream(::fileno(file), other.c_str()));
  EXPECT_FALSE(is_journal_stream(::fileno(file), nullptr));
  EXPECT_FALSE(is_journal_stream(::fileno(file), "junk"));
  std::fclose(file);
}

}  // namespace
}  // namespace tolvo
