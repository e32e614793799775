// What the dispatcher checks before it trusts its state file, whose default
// lives in the shared /tmp.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace tolvo {

// Refuses a state file that is a symbolic link, not a regular file, owned by
// another user, or writable by group or others; a missing file is fine. Then
// removes the temporary files that killed saves left beside it (only names of
// the save's own pattern, only this user's), logging each.
Result<void> prepare_state_file(const std::string& path, const LogFn& log);

}  // namespace tolvo
