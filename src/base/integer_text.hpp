// The integer literals of flags and arguments: an optional base prefix (0b,
// 0o, 0x, or a bare 0 for octal), digits of that base, underscores between
// digits.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvo {

enum class IntegerStatus { ok, syntax, range };

// Reads the magnitude of an unsigned literal (no sign) whose base follows its
// prefix into `out`. syntax: empty, a digit outside the base or a misplaced
// underscore (first, last, doubled, or next to anything but a digit or the
// prefix); range: more than 64 bits. `out` is only written on ok.
IntegerStatus parse_magnitude(std::string_view literal, std::uint64_t& out);

}  // namespace tolvo
