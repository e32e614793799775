// Files, directories and the user's home.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace tolvo {

// The text of an errno value as messages show it: "no such file or directory",
// "connection refused" (strerror with a lower-case first letter, unless the
// text begins with an abbreviation).
std::string errno_text(int error_number);

// Lexical clean-up of a path: repeated separators, "." and resolvable ".."
// elements removed, no trailing separator; "" becomes ".".
std::string clean_path(std::string_view path);

// $HOME, else the password database; error when neither is known.
Result<std::string> home_dir();
Result<std::string> current_dir();
std::string env_or_empty(const char* name);

Result<std::string> read_file(const std::string& path);
// Standard input, read to its end.
Result<std::string> read_standard_input();
bool file_exists(const std::string& path);

// Writes a temporary file in the same directory with `mode`, flushes it to
// disk and renames it over `path`, so that a crash leaves the old or the new
// file, never a mix. A failed rename is of ErrorKind::rename_failed (the
// temporary file was written but could not take the old one's place).
Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode);

// mkdir -p with `mode` for the directories it creates.
Result<void> make_dirs(const std::string& path, mode_t mode);

}  // namespace tolvo
