/*
 * Decides whether a state file path may be used and clears away what interrupted saves left beside
 * it. prepare_state_file looks at the path first and returns a refusal before touching anything
 * else; only then does it walk the directory and unlink the entries that is_save_leftover accepts
 * by name. The state file itself is neither opened nor changed.
 */
#include "dispatcher/state_file_guard.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace tolvo {
namespace {

// "<name>.tmp-" and six characters, as write_file_atomic names its temporary files.
bool is_save_leftover(std::string_view entry, std::string_view base) {
  const std::string prefix = std::string(base) + ".tmp-";
  // For "state.json" the prefix has 15 characters, so only names of exactly 21 pass;
  // "state.json.tmp-abc" has 18 and stays.
  if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) return false;
  for (char c : entry.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

Failure refuse(const std::string& path, std::string_view why) {
  return fail("state file " + quote(path) + " " + std::string(why) +
              "; refusing to use it (choose another path with --state-file)");
}

}  // namespace

Result<void> prepare_state_file(const std::string& path, const LogFn& log) {
  struct stat info{};
  // lstat describes a link itself; stat would follow it, and the link check below could not match.
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return refuse(path, "is a symbolic link");
    if (!S_ISREG(info.st_mode)) return refuse(path, "is not a regular file");
    if (info.st_uid != ::geteuid()) return refuse(path, "is owned by another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse(path, "is writable by group or others");
  } else if (errno != ENOENT) {
    return fail("state file " + quote(path) + ": lstat: " + errno_text(errno));
  }

  const std::size_t slash = path.rfind('/');
  // "/tmp/s.json" gives "/tmp", "/s.json" gives "/" and a bare "s.json" gives the current
  // directory.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return ok();  // nothing to clear; the first save reports a real problem
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_save_leftover(entry->d_name, base)) continue;
    const std::string leftover = dir + "/" + entry->d_name;
    struct stat left{};
    if (::lstat(leftover.c_str(), &left) != 0 || !S_ISREG(left.st_mode) || left.st_uid != ::geteuid()) continue;
    if (::unlink(leftover.c_str()) == 0 && log) log("dispatcher: removed stale temporary file " + leftover);
  }
  ::closedir(listing);
  return ok();
}

}  // namespace tolvo
