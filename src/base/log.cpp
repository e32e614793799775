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

void log_line(std::string_view message) {
  std::string line = log_clock(std::chrono::system_clock::now());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  write_all(STDERR_FILENO, line);
}

void log_plain(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  write_all(STDERR_FILENO, line);
}

}  // namespace tolvo
