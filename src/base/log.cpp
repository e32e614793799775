#include "base/log.hpp"

#include <cerrno>
#include <chrono>
#include <string>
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

}  // namespace

void log_line(std::string_view message) {
  std::string line = log_clock(std::chrono::system_clock::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  append_line(line, message);
  write_all(STDERR_FILENO, line);
}

void log_plain(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  append_line(line, message);
  write_all(STDERR_FILENO, line);
}

}  // namespace tolvo
