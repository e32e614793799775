// Log lines on standard error, one write(2) per line so that lines of
// concurrent threads never interleave.
#pragma once

#include <string_view>

namespace tolvo {

// "YYYY/MM/DD HH:MM:SS message\n" (the dispatcher's process log).
void log_line(std::string_view message);
// A message that already ends in a newline gets no second one.
// "message\n" without a time prefix (the listener and one-shot warnings).
void log_plain(std::string_view message);
// Writes all of `bytes` to a file descriptor with one write where possible.
void write_all(int fd, std::string_view bytes);

}  // namespace tolvo

#include <functional>

namespace tolvo {
// Where a service sends its log messages; the default is log_line. Tests pass
// their own to capture what was logged.
using LogFn = std::function<void(std::string_view message)>;
inline LogFn process_log() { return [](std::string_view m) { log_line(m); }; }
}  // namespace tolvo
