/*
 * Streams one compressed task log from the Forgejo pod through a local zstd into a temporary file,
 * which the caller can then copy to an output stream. The two child processes are joined by a
 * pipe, and this process must drop its own ends at the right moments so that each child notices
 * when the other stops. Both exit results are checked before the file is handed over. The file's
 * read position is shared with the child that wrote it, so reading starts with a rewind.
 */
#include "forge/task_logs.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/standard_streams.hpp"
#include "platform/unique_fd.hpp"

namespace tolvo {
namespace {

std::string temp_dir() {
  std::string dir = env_or_empty("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// "%02x" of a remainder that may be negative (the remainder of a negative ID
// keeps its sign, written in front of the digits).
std::string hex_bucket(std::int64_t task_id) {
  // The remainder is taken towards zero: 300 gives 44 and "2c", while -300 gives -44 and "-2c".
  // The sign counts towards the width of two, so -5 becomes "-5" without a padding zero.
  const std::int64_t bucket = task_id % 256;
  char text[8];
  if (bucket < 0) {
    std::snprintf(text, sizeof text, "-%x", static_cast<unsigned>(-bucket));
  } else {
    std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(bucket));
  }
  return text;
}

// Splits at the first slash, so any further one lands in the name and is refused there: "a/b/c"
// fails.
bool valid_repo(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  for (std::string_view part : {owner, name}) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos) return false;
  }
  return true;
}

// A single write may accept only part of the data, so the pointer and size advance until nothing
// is left. An interrupted call is simply repeated.
Result<void> write_all_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + errno_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

Result<std::string> task_log_path(std::string_view prefix, std::string_view repo, std::int64_t task_id) {
  if (!valid_repo(repo)) {
    return fail("invalid repository " + quote(repo) +
                ": want owner/name, two non-empty parts, neither \".\" nor \"..\"");
  }
  // With prefix "/p", repository "a/b" and task 300 this gives "/p/a/b/2c/300.log.zst".
  return std::string(prefix) + "/" + std::string(repo) + "/" + hex_bucket(task_id) + "/" +
         std::to_string(task_id) + ".log.zst";
}

Result<SpoolFile> SpoolFile::create() {
  const std::string dir = temp_dir();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean "unnamed files are not supported" lead to the fallback; EISDIR is
  // what kernels without the flag return. Others, such as a missing directory, are reported below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: make one and unlink it at once.
    std::string name = dir + "/tolvo-spool-XXXXXX";
    // Replaces the X characters in place, so the string must be writable, and the unlink below
    // uses the finished name.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(name.c_str());
      ::fchmod(fd, 0600);
    }
  }
  if (fd < 0) return fail("creating temporary file in " + dir + ": " + errno_text(errno));
  return SpoolFile(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
SpoolFile::SpoolFile(SpoolFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  // Without this test, self-assignment would close the file and keep its dead descriptor number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> SpoolFile::rewind() const {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail("seek: " + errno_text(errno));
  return ok();
}

Result<void> SpoolFile::copy_to(std::ostream& out) const {
  // After zstd has written through the shared descriptor the position is at the end, and reading
  // from there would yield nothing.
  if (auto at_start = rewind(); !at_start) return at_start;
  if (is_standard_output(out)) {
    // Text already buffered in the stream must go out before the kernel writes directly to the
    // descriptor, or the output would be out of order.
    out.flush();
    // The kernel copies file to standard output (a file, pipe or terminal);
    // read and write only where it cannot.
    for (;;) {
      // The null offset makes the kernel advance the file's own position. If a later call cannot
      // continue, the read loop below resumes exactly there, without repeating or skipping bytes.
      const ssize_t n = ::sendfile(STDOUT_FILENO, fd_, nullptr, 1 << 30);
      if (n > 0) continue;
      if (n == 0) return ok();
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) break;
      return fail("writing log: " + errno_text(errno));
    }
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("reading log: " + errno_text(errno));
    }
    if (is_standard_output(out)) {
      if (auto written = write_all_fd(STDOUT_FILENO, buffer, static_cast<std::size_t>(n)); !written)
        return fail_wrap("writing log", written.error());
    } else {
      out.write(buffer, n);
    }
  }
  // Stream errors are sticky, so one check after the loop catches a failure in any earlier write
  // or in the flush.
  if (!out) return fail("writing log: stream error");
  return ok();
}

Result<SpoolFile> fetchTaskLogs(const TaskLogSource& source, std::string_view repo, std::int64_t task_id) {
  auto path = task_log_path(source.prefix, repo, task_id);
  if (!path) return fail(path.error());
  const std::string kubectl_step = "kubectl exec cat " + *path;

  // Created before any process starts, so a failure here leaves no child to wait for.
  auto decompressed = SpoolFile::create();
  if (!decompressed) return fail(decompressed.error());
  int ends[2];
  // Close-on-exec keeps stray copies of the ends out of the children. A write end left open in
  // zstd would stop it from ever seeing the end of its input.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_wrap(kubectl_step, Error("pipe: " + errno_text(errno)));
  UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);

  Launch cat;
  cat.argv = {"kubectl", "exec", "-n", source.ns, "deployment/" + source.deployment, "-c", source.container,
              "--", "cat", *path};
  cat.stdout_mode = StdoutMode::descriptor;
  cat.stdout_descriptor = pipe_write.get();
  cat.stderr_mode = StderrMode::pass_through;
  auto kubectl = start_process(cat);
  if (!kubectl) return fail_wrap(kubectl_step, kubectl.error());
  pipe_write.reset();  // zstd sees the end of its input when kubectl ends

  Launch zstd;
  zstd.argv = {"zstd", "-d", "--stdout", "-"};
  zstd.stdin_descriptor = pipe_read.get();
  zstd.stdout_mode = StdoutMode::descriptor;
  zstd.stdout_descriptor = decompressed->fd();
  zstd.stderr_mode = StderrMode::discard;
  auto decompressor = start_process(zstd);
  pipe_read.reset();  // kubectl gets a broken pipe if zstd stops reading
  if (!decompressor) {
    (void)kubectl->wait();
    return fail_wrap("zstd decompress", decompressor.error());
  }

  // Both children are waited for before either result is judged, so no early return leaves one
  // behind.
  auto fetched = kubectl->wait();
  auto unpacked = decompressor->wait();
  // A kubectl that failed explains zstd's failure on a short input; a kubectl
  // killed by the broken pipe is the consequence of zstd's.
  if (!fetched && !(kubectl->killed_by(SIGPIPE) && !unpacked)) return fail_wrap(kubectl_step, fetched.error());
  if (!unpacked) return fail_wrap("zstd decompress", unpacked.error());
  if (!fetched) return fail_wrap(kubectl_step, fetched.error());
  return std::move(*decompressed);
}

}  // namespace tolvo
