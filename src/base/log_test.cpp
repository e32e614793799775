#include "base/log.hpp"

#include <fcntl.h>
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
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  write(message);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out(4096, '\0');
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
    ASSERT_GT(timed.size(), 20u);
    EXPECT_EQ(timed.substr(20), c.line) << timed;  // after "YYYY/MM/DD HH:MM:SS "
  }
}

}  // namespace
}  // namespace tolvo
