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
// Under systemd, when standard error is the journal (JOURNAL_STREAM names its
// device and inode), both drop their own time stamp and begin with the
// priority the journal reads: <3> errors, <4> warnings, <6> the rest.
// WAKEUP lines go to standard output by their own road and are never marked.
int log_priority(std::string_view message);
// Whether JOURNAL_STREAM "<device>:<inode>" names the file open at `fd`.
bool is_journal_stream(int fd, const char* journal_stream);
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
