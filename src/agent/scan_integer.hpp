// The number argument of `agent opened-pr`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvo {

// Reads one integer the way a formatted scan of a single value does: leading
// white space skipped, an optional sign, a base prefix (0x, 0b, 0o, or a bare
// 0 for octal), underscores between digits; anything after the number is
// ignored. nullopt when no number can be read or it does not fit 64 bits.
std::optional<std::int64_t> scan_integer(std::string_view text);

}  // namespace tolvo
