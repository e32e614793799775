#include "model/credentials.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/log.hpp"
#include "model/config_folder.hpp"
#include "platform/files.hpp"

namespace tolvo {

namespace {

constexpr mode_t new_file_mode = 0600;
constexpr mode_t new_dir_mode = 0700;

// The one lock that serialises load, merge and write of every save in this
// process.
std::mutex& credentials_mutex() {
  static std::mutex mu;
  return mu;
}

Result<slotCredentials> entry_from_json(const OrderedJson& value) {
  slotCredentials entry;
  if (value.is_null()) return entry;
  auto reader = ObjectReader::of(value, "slotCredentials");
  if (!reader) return fail(reader.error());
  struct Field {
    std::string_view key;
    std::string slotCredentials::*member;
  };
  static constexpr Field fields[] = {
      {"forgejo_token", &slotCredentials::ForgejoToken},
      {"forgejo_username", &slotCredentials::ForgejoUsername},
      {"matrix_token", &slotCredentials::MatrixToken},
      {"matrix_mxid", &slotCredentials::MatrixMXID},
  };
  for (const auto& field : fields) {
    auto text = reader->text(field.key);
    if (!text) return fail(text.error());
    entry.*field.member = std::move(*text);
  }
  return entry;
}

OrderedJson entry_to_json(const slotCredentials& entry) {
  OrderedJson object = OrderedJson::object();
  if (!entry.ForgejoToken.empty()) object["forgejo_token"] = entry.ForgejoToken;
  if (!entry.ForgejoUsername.empty()) object["forgejo_username"] = entry.ForgejoUsername;
  if (!entry.MatrixToken.empty()) object["matrix_token"] = entry.MatrixToken;
  if (!entry.MatrixMXID.empty()) object["matrix_mxid"] = entry.MatrixMXID;
  return object;
}

void merge_into(std::string& stored, std::string_view value) {
  if (!value.empty()) stored = std::string(value);
}

// The file a save replaces: the target of a symbolic link rather than the
// link itself, so that renaming the new file into place keeps the link.
std::string replacement_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

// Keeps the permissions of an existing file, as rewriting it in place would.
mode_t mode_for(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
  return new_file_mode;
}

// An advisory lock on "<path>.lock", held until the object goes away. The
// file itself cannot carry the lock: a save renames a new file over it.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  int fd_;
};

Result<FileLock> lock_beside(const std::string& path) {
  const std::string lock_path = path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, new_file_mode);
  if (fd < 0) return fail("open " + lock_path + ": " + errno_text(errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail("lock " + lock_path + ": " + errno_text(errno));
  }
  return lock;
}

}  // namespace

std::string join_clean_path(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string joined(base);
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return joined;
  return clean_path(joined);
}

std::string credentialsPath() {
  std::string configured = env_or_empty("TOLVO_CREDENTIALS_PATH");
  if (!configured.empty()) return configured;
  return config_path("credentials.json");
}

Result<CredentialsMap> parse_credentials(std::string_view text, std::string_view path) {
  auto context = "parsing " + std::string(path);
  auto value = decode_first(text);
  if (!value) return fail_wrap(context, value.error());
  CredentialsMap entries;
  if (value->is_null()) return entries;
  auto top = ObjectReader::of(*value, "map[string]slotCredentials");
  if (!top) return fail_wrap(context, top.error());
  for (const auto& [key, member] : value->items()) {
    auto entry = entry_from_json(member);
    if (!entry) return fail_wrap(context, entry.error());
    entries[key] = std::move(*entry);
  }
  return entries;
}

std::string encode_credentials(const CredentialsMap& entries) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, entry] : entries) object[key] = entry_to_json(entry);  // std::map: byte order
  return encode(object, 2) + "\n";
}

Result<CredentialsMap> loadAllCredentials() {
  std::string path = credentialsPath();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return CredentialsMap{};
  static std::atomic_flag warned;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0 && !warned.test_and_set()) {
    // Tokens others can read: say so once, as ssh does for keys, and go on.
    log_plain("warning: credentials file " + path + " is readable by group or others; run: chmod 600 " + path);
  }
  auto text = read_file(path);
  if (!text) return fail(text.error());
  return parse_credentials(*text, path);
}

Result<void> saveSlotCredentials(std::string_view key, std::string_view forgejo_token,
                                 std::string_view forgejo_username, std::string_view matrix_token,
                                 std::string_view matrix_mxid) {
  std::lock_guard lock(credentials_mutex());

  std::string path = credentialsPath();
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    auto made = make_dirs(dir, new_dir_mode);
    if (!made) return made;
  }
  // Other processes saving at the same time (two provisioning commands) wait
  // here, so neither's entries are lost.
  auto file_lock = lock_beside(path);
  if (!file_lock) return fail(file_lock.error());

  // A file that does not parse is left alone: rewriting it would drop every
  // entry it still holds.
  auto loaded = loadAllCredentials();
  if (!loaded) return fail(loaded.error());
  CredentialsMap entries = std::move(*loaded);

  slotCredentials& entry = entries[std::string(key)];
  merge_into(entry.ForgejoToken, forgejo_token);
  merge_into(entry.ForgejoUsername, forgejo_username);
  merge_into(entry.MatrixToken, matrix_token);
  merge_into(entry.MatrixMXID, matrix_mxid);

  // Written beside the old file and renamed over it: a crash or a full disk
  // part-way through leaves the previous tokens intact.
  std::string target = replacement_target(path);
  return write_file_atomic(target, encode_credentials(entries), mode_for(target));
}

}  // namespace tolvo
