// RFC 3339 times and the dispatcher's log-line clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvo {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A time that may be unset; unset is written as the zero time
// "0001-01-01T00:00:00Z".
struct Timestamp {
  std::optional<SysTime> at;
  bool is_zero() const { return !at.has_value(); }
  static Timestamp now();
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 in the local zone offset ("Z" for UTC), up to nine fractional
// digits with trailing zeros dropped: 2026-12-15T10:43:24.5+01:00.
std::string format_rfc3339(const Timestamp& time);
// Accepts any offset and 0 to 9 fractional digits; the zero time gives unset.
Result<Timestamp> parse_rfc3339(std::string_view text);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string log_clock(std::chrono::system_clock::time_point at);

}  // namespace tolvo
