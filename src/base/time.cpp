/*
 * Converts between instants and RFC 3339 text and produces the clock for log lines. Output uses
 * the process's local zone through localtime_r, while parsing takes the offset from the text
 * alone, so its result does not depend on the zone. An unset time and the text of the zero time
 * map to each other in both directions. Parsing checks the shape first, then the calendar values,
 * then whether the instant fits into 64-bit nanoseconds.
 */
#include "base/time.hpp"

#include <ctime>
#include <limits>
#include <cstdio>

namespace tolvo {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Offset of the local zone from UTC at `at`, in seconds.
long local_offset(std::chrono::sys_seconds at) {
  const std::time_t t = static_cast<std::time_t>(at.time_since_epoch().count());
  std::tm local{};
  // If the time cannot be converted, the offset falls back to 0 and the time is written as UTC.
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

// Takes plain digits only, with no sign or blank, and checks the bounds itself. On failure `value`
// may hold a partial number, so callers must not use it.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

Failure bad_time(std::string_view text) {
  return fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid format");
}

}  // namespace

Timestamp Timestamp::now() {
  return Timestamp{std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now())};
}

std::string format_rfc3339(const Timestamp& time) {
  // Returned before any zone shift, so unset reads the same in every zone.
  if (!time.at) return "0001-01-01T00:00:00Z";
  // Floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch becomes second -1 plus 500000000 ns.
  const auto secs = std::chrono::floor<seconds>(*time.at);
  const long long fraction = (*time.at - secs).count();
  const long offset = local_offset(secs);
  // With the offset added, plain UTC calendar arithmetic yields the local date and clock.
  const auto local = secs + seconds(offset);
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{local - day};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                        int(clock.minutes().count()), int(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Nine digits keep the leading zeros: 1000 ns gives ".000001000" and then ".000001". Since the
  // fraction is not zero, the trimming stops at a digit before it can reach the point.
  if (fraction != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", fraction);
    std::string digits_text(buf, static_cast<std::size_t>(n));
    while (digits_text.back() == '0') digits_text.pop_back();
    out += digits_text;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that division and remainder stay positive: -12600 seconds is
    // 210 minutes, written -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fffffffff](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // The length test has to come before the direct indexing. 20 is the shortest form, 19 characters
  // of date and clock plus "Z".
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return bad_time(text);
  std::size_t pos = 19;
  long long fraction = 0;
  if (text[pos] == '.') {
    std::size_t count = 0;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++count > 9) return bad_time(text);
      fraction = fraction * 10 + (text[pos] - '0');
      ++pos;
    }
    if (count == 0) return bad_time(text);
    // Scales what was read to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times and gives 500000000.
    for (; count < 9; ++count) fraction *= 10;
  }
  long offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad_time(text);
    offset = (oh * 60L + om) * 60L * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad_time(text);
  }
  // Nothing may follow the zone, so "...Zjunk" is refused.
  if (pos != text.size()) return bad_time(text);

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The digits were checked only for shape; ok() refuses dates such as February 30. Second 60 is
  // refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return fail("parsing time \"" + std::string(text) + "\": value out of range");

  // Whole seconds first: nanoseconds since 1970 in 64 bits reach only the
  // years 1678 to 2261, and the zero time (year 1) lies far outside them.
  const std::int64_t day_number = std::chrono::sys_days(date).time_since_epoch().count();
  // Local clock time minus offset gives UTC. 00:30 at +05:45 is 1800 - 20700 = -18900 seconds,
  // which is 18:45 on the day before.
  const std::int64_t total = day_number * 86400 + hour * 3600L + minute * 60L + second - offset;
  constexpr std::int64_t zero_time = -62135596800;  // 0001-01-01T00:00:00Z
  // Must come before the range test, which would refuse this instant. With a fraction it is no
  // longer the zero time and falls through to that refusal.
  if (total == zero_time && fraction == 0) return Timestamp{};
  // The spare second leaves room for the fraction added below, so the sum cannot overflow.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (total > limit || total < -limit)
    return fail("parsing time \"" + std::string(text) + "\": value out of range");
  return Timestamp{SysTime(seconds(total) + nanoseconds(fraction))};
}

std::string log_clock(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace tolvo
