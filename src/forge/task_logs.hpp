// Task logs of Forgejo Actions, read out of the Forgejo pod with
// `kubectl exec ... cat` and decompressed with the local `zstd`.
//
// A log can be far larger than memory should hold, so nothing keeps it whole:
// kubectl and zstd run side by side through a pipe, zstd writes into an
// unlinked temporary file (mode 0600) in $TMPDIR, and only a log that came
// through both is copied out, so a failure never prints part of one. With
// $TMPDIR on a tmpfs the log occupies that much memory until it is printed.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvo {

// Where the logs live: the pod's namespace, deployment and container, and the
// directory of the log store inside it.
struct TaskLogSource {
  std::string ns;
  std::string deployment;
  std::string container;
  std::string prefix;
};

// "<prefix>/<owner>/<name>/<id % 256 as %02x>/<id>.log.zst". The repository
// must be owner/name: two non-empty parts, neither "." nor "..", so that it
// cannot name a file outside the log store.
Result<std::string> task_log_path(std::string_view prefix, std::string_view repo, std::int64_t task_id);

// An open, unlinked temporary file; closed (and so gone) with the object.
class SpoolFile {
 public:
  static Result<SpoolFile> create();
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  int fd() const { return fd_; }
  // Back to the start, for the next reader.
  Result<void> rewind() const;
  // Everything from the start to `out`. When `out` is standard_output() the
  // bytes go straight to standard output (after flushing what C stdio holds).
  Result<void> copy_to(std::ostream& out) const;

 private:
  explicit SpoolFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The decompressed log of one task. Failures: "kubectl exec cat %s: %w"
// (kubectl's own messages went to standard error), "zstd decompress: %w", or
// "creating temporary file in %s: %w" for the spool.
Result<SpoolFile> fetchTaskLogs(const TaskLogSource& source, std::string_view repo, std::int64_t task_id);

}  // namespace tolvo
