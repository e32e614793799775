/*
 * Checks formatting, parsing and the log clock against fixed instants built in UTC. Tests whose
 * result depends on the local zone use the fixture, which changes TZ for the whole process and
 * puts the earlier value back at the end. The parsing tests without the fixture work in any zone,
 * because the offset is in the text.
 */
#include "base/time.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

// Sets the process time zone for one test and restores it afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may not survive the later setenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which differs from set but empty, so it is
    // removed again.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
    tzset();
  }
  std::optional<std::string> saved_;
};

SysTime at(int y, unsigned m, unsigned d, int h, int min, int s, long long ns = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s) +
         nanoseconds(ns);
}

TEST_F(TimeZoneTest, FormatsInLocalOffsetWithShortestFraction) {
  // POSIX zone strings count west as positive: "CET-1" is one hour ahead of UTC, and "<-0330>3:30"
  // is three and a half hours behind. There 02:00 UTC on February 29 falls on 22:30 of the 28th.
  const struct {
    const char* zone;
    SysTime time;
    const char* want;
  } cases[] = {
      {"UTC0", at(2026, 12, 15, 9, 43, 24, 500000000), "2026-12-15T09:43:24.5Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 12, 15, 9, 43, 24, 500000000),
       "2026-12-15T10:43:24.5+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 7, 1, 23, 0, 0), "2026-07-02T01:00:00+02:00"},
      {"<-0330>3:30", at(2024, 2, 29, 2, 0, 0, 123456789), "2024-02-28T22:30:00.123456789-03:30"},
      {"UTC0", at(2024, 1, 1, 0, 0, 0, 1000), "2024-01-01T00:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    use_zone(c.zone);
    EXPECT_EQ(format_rfc3339(Timestamp{c.time}), c.want);
    // Parsing the expected text must return the same instant, so the table checks both directions.
    auto back = parse_rfc3339(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->at, c.time) << c.want;
  }
}

TEST_F(TimeZoneTest, ZeroTimeIsUnset) {
  use_zone("CET-1");
  EXPECT_EQ(format_rfc3339(Timestamp{}), "0001-01-01T00:00:00Z");
  auto zero = parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->is_zero());
  // The same instant written with an offset is still the zero time.
  auto shifted = parse_rfc3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(shifted->is_zero());
}

// Times that 64-bit nanoseconds cannot hold are refused, never wrapped into
// some other time.
TEST(TimeTest, TimesOutsideTheNanosecondRangeAreRefused) {
  // The middle text lies half a second after the zero time. It must not turn into unset, and it is
  // too early for the nanosecond range.
  for (const char* text : {"1000-01-01T00:00:00Z", "0001-01-01T00:00:00.5Z", "9999-12-31T23:59:59Z"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    // The wording shows that the range check refused it, not the format check.
    EXPECT_NE(parsed.error().message().find("value out of range"), std::string::npos) << text;
  }
  EXPECT_TRUE(parse_rfc3339("2200-06-01T00:00:00Z"));
}

TEST(TimeTest, ParsesAnyOffsetAndFraction) {
  // An offset west of UTC is added to reach UTC: 03:04:05 at -01:30 is 04:34:05. One east is
  // subtracted and can move the date back a day.
  const struct {
    const char* text;
    SysTime want;
  } cases[] = {
      {"2026-01-02T03:04:05Z", at(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T03:04:05.1+00:00", at(2026, 1, 2, 3, 4, 5, 100000000)},
      {"2026-01-02T03:04:05.000000009-01:30", at(2026, 1, 2, 4, 34, 5, 9)},
      {"2026-01-02T00:30:00+05:45", at(2026, 1, 1, 18, 45, 0)},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->at, c.want) << c.text;
  }
}

TEST(TimeTest, RejectsGarbage) {
  // Each text breaks one rule, among them a missing zone, a point without digits, ten fractional
  // digits, an offset without its colon, and a sign in the year.
  for (const char* text :
       {"", "yesterday", "2026-01-02", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05",
        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05.1234567890Z", "2026-13-02T03:04:05Z",
        "2026-02-30T03:04:05Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05+0100",
        "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05Zjunk", "+026-01-02T03:04:05Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST_F(TimeZoneTest, LogClockUsesLocalTime) {
  use_zone("<+0130>-1:30");
  const auto t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      at(2026, 3, 4, 23, 59, 7, 900000000));
  // 23:59:07 UTC plus 1:30 passes midnight, so the date changes as well. The 0.9 seconds are
  // dropped, not rounded up.
  EXPECT_EQ(log_clock(t), "2026/03/05 01:29:07");
}

}  // namespace
}  // namespace tolvo
