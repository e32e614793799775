// A scratch directory for one test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tolvo::test_support {

// A memory file system where there is one (else empty: the temporary
// directory), as the parent of a TempDir whose files are fsynced often: on a
// disk that costs more than the rest of a test.
inline std::filesystem::path memory_file_system() {
  std::error_code error;
  return std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "";
}

// A fresh directory under `parent` (default: the temporary directory), by its
// real path so that it compares equal to what a child finds as its working
// directory; removed with everything in it at the end. The path is empty when
// it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "tolvo-test", const std::filesystem::path& parent = {}) {
    const std::filesystem::path base =
        parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string pattern = (base / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    std::error_code error;
    path_ = std::filesystem::canonical(pattern, error);
    if (error) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path inside the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvo::test_support
