/*
 * Wraps the system's file, directory and environment calls so that failures come back as results
 * whose text names the operation, the path and the reason. Reading and writing go through
 * descriptor loops that finish partial transfers and retry interrupted calls. Files are replaced
 * by writing a temporary file beside the target and renaming it over. Because later calls may
 * overwrite errno, its value is passed on or saved before any cleanup runs.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tolvo {
namespace {

// "open /path: no such file or directory"
Failure os_error(std::string_view op, const std::string& path, int error_number) {
  return fail(std::string(op) + " " + path + ": " + errno_text(error_number));
}

Result<void> write_fd(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", path, errno);
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest. Empty input
    // returns success without a call.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

std::string errno_text(int error_number) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in `buf`.
  std::string text = strerror_r(error_number, buf, sizeof buf);
  // Lower-cases the first letter so that the text reads on after "open /path: ". Two leading
  // capitals are taken for an acronym and kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Works on the text alone and never looks at the disk, so "link/.." disappears even if `link` is a
// symbolic link. "/a/./b//../c" becomes "/a/c" and an empty path becomes ".".
std::string clean_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it ("../a"), while a rooted one drops it, as "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An empty $HOME counts as unset and leads here. The entry's strings lie in `buf`, so the
  // directory is copied out before `buf` goes away.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return fail("$HOME is not defined");
}

Result<std::string> current_dir() {
  // Prefer $PWD when it names the working directory: it keeps the path the
  // user went through (symbolic links included).
  std::string pwd = env_or_empty("PWD");
  struct stat dot{}, named{};
  // $PWD is inherited and may be stale, so it is believed only if it is absolute and has the same
  // device and inode as ".".
  if (!pwd.empty() && pwd[0] == '/' && ::stat(".", &dot) == 0 && ::stat(pwd.c_str(), &named) == 0 &&
      dot.st_dev == named.st_dev && dot.st_ino == named.st_ino)
    return pwd;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the path did not fit; the buffer is doubled, from 4096 to 8192 and so on, and
    // the call repeated.
    if (errno != ERANGE) return fail("getwd: " + errno_text(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

namespace {

// Reads `fd` to its end; `name` goes into the error text.
Result<std::string> read_to_end(int fd, const std::string& name) {
  std::string data;
  struct stat info{};
  // The size only saves reallocations. The loop below reads until end of file, so a file that
  // grows or reports size 0 is still read in full.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    data.reserve(static_cast<std::size_t>(info.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", name, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open", path, errno);
  auto data = read_to_end(fd, path);
  ::close(fd);
  return data;
}

Result<std::string> read_standard_input() { return read_to_end(STDIN_FILENO, "/dev/stdin"); }

// Follows symbolic links and accepts directories. False also covers a path that could not be
// examined, for instance for lack of permission.
bool file_exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The temporary file shares the target's directory because rename cannot cross file systems.
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_error("open", temp, errno);

  // The Failure argument is built before the body runs, so close and unlink cannot disturb the
  // errno it reports.
  auto abandon = [&](Failure failure) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure;
  };
  // mkostemp creates the file for its owner only; fchmod sets exactly `mode`, unaffected by the
  // umask.
  if (::fchmod(fd, mode) != 0) return abandon(os_error("chmod", temp, errno));
  if (auto written = write_fd(fd, bytes, temp); !written) return abandon(fail(written.error()));
  // The contents must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd) != 0) return abandon(os_error("sync", temp, errno));
  // `abandon` is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return os_error("close", temp, error_number);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    // A failed rename has its own error kind, so callers can tell it from the failures before it.
    return fail(Error(ErrorKind::rename_failed,
                      "rename " + temp + " " + path + ": " + errno_text(error_number)));
  }
  // Make the rename itself durable.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok();
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir : no such file or directory");
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash. "/a/b" yields "/a" and then "/a/b", so each
    // parent exists before its child.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int error_number = errno;
    struct stat info{};
    // An existing directory is fine, also when reached through a symbolic link, because stat
    // follows it. Anything else of that name is reported as not a directory.
    if (error_number == EEXIST && ::stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return os_error("mkdir", prefix, ENOTDIR);
    }
    return os_error("mkdir", prefix, error_number);
  }
  return ok();
}

}  // namespace tolvo
