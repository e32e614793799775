#include "base/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/time.hpp"

namespace tolvo {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Messages carry values from the network (repository names, intents, error
// bodies): a control character in them must not start a forged line or drive
// the reader's terminal. One trailing newline is the line's own end.
void append_line(std::string& line, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  for (unsigned char c : message) {
    if (c >= 0x20 && c != 0x7f) {
      line += static_cast<char>(c);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      line += "\\x";
      line += hex[c >> 4];
      line += hex[c & 15];
    }
  }
  line += '\n';
}

bool stderr_is_journal() {
  static const bool journal = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  return journal;
}

// "<6>" and the like: the journal takes the priority from the line's start.
std::string journal_prefix(std::string_view message) {
  return "<" + std::to_string(log_priority(message)) + ">";
}

}  // namespace

int log_priority(std::string_view message) {
  // The messages carry no level of their own; their wording does.
  if (message.starts_with("warning: ")) return 4;
  for (std::string_view error : {"failed", "exited", "unreachable", "error", "Error"}) {
    if (message.find(error) != std::string_view::npos) return 3;
  }
  for (std::string_view warning : {"ignoring", "refusing", "retrying"}) {
    if (message.find(warning) != std::string_view::npos) return 4;
  }
  return 6;
}

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr || *journal_stream == '\0') return false;
  unsigned long long device = 0, inode = 0;
  char tail = 0;
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

void log_line(std::string_view message) {
  if (stderr_is_journal()) return log_plain(message);
  std::string line = log_clock(std::chrono::system_clock::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  append_line(line, message);
  write_all(STDERR_FILENO, line);
}

void log_plain(std::string_view message) {
  std::string line = stderr_is_journal() ? journal_prefix(message) : std::string();
  line.reserve(line.size() + message.size() + 1);
  append_line(line, message);
  write_all(STDERR_FILENO, line);
}

}  // namespace tolvo
