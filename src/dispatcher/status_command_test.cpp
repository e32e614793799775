/*
 * Checks the age format and the rendered page against exact text, without a dispatcher or a
 * network. render_status takes the JSON, the time and the width as arguments, so the tests pass
 * fixed values and need no real clock. Width 0 is used throughout, which keeps the terminal's size
 * out of the results.
 */
#include "dispatcher/status_command.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(DispatcherStatusAge, ShowsTheTwoLargestUnits) {
  using namespace std::chrono;
  const SysTime now = time_point_cast<nanoseconds>(sys_days{2026y / 12 / 15} + 10h);
  struct Case {
    nanoseconds ago;
    std::string text;
  };
  // The cases sit at the edges where the unit changes: 59s against 60s, 59 minutes 59 seconds
  // against 1h, and 24h. 50h30m is 2 days and 2 hours, with the minutes dropped.
  const Case cases[] = {
      {0s, "0s"},         {59s, "59s"},         {60s, "1m"},           {59min + 59s, "59m"},
      {1h, "1h00m"},      {3h + 5min, "3h05m"}, {24h, "1d00h"},        {50h + 30min, "2d02h"},
      {-30s, "0s"},  // a clock that moved back
  };
  for (const Case& c : cases) EXPECT_EQ(format_age(now - c.ago, now), c.text) << c.text;
}

TEST(DispatcherStatusTable, FreshDispatcherAndUnknownStateStillReadable) {
  // The slot has no state or reachability and the peers are absent, so each fallback text appears.
  const auto status = OrderedJson::parse(
      R"({"version":"1.2","uptime_seconds":75,"slots":[{"name":"a","url":"u"}],"queue":[],"refusals":[]})");
  const std::string out = render_status(status, SysTime{}, 0);
  EXPECT_EQ(out,
            "dispatcher 1.2, up 1m\n"
            "relay:   never\n"
            "forgejo: never\n"
            "matrix:  never\n"
            "\n"
            "SLOT  STATE  REACHABLE  WORK  SINCE  PR  INTENT\n"
            "a     ?      -          -     -      -   -\n"
            "\n"
            "Queue: empty\n");
}

// The answer comes over the network: any uptime it gives is shown, none
// overflows the clock's arithmetic.
TEST(DispatcherStatusTable, AnyUptimeIsReadable) {
  // The largest signed 64-bit value: divided by 86400 it gives 106751991167300 days, and the
  // remaining 55807 seconds give 15 hours.
  const auto status = OrderedJson::parse(R"({"version":"1.2","uptime_seconds":9223372036854775807})");
  EXPECT_EQ(render_status(status, SysTime{}, 0).substr(0, 38), "dispatcher 1.2, up 106751991167300d15h");
}

TEST(DispatcherStatusTable, RefusalsAndFailedPeersAreShownWithWhy) {
  using namespace std::chrono;
  const SysTime now = time_point_cast<nanoseconds>(sys_days{2026y / 12 / 15} + 10h);
  // Built from the same `now` that is passed to render_status, so the age is exactly 30s.
  const std::string at = format_rfc3339(Timestamp{now - std::chrono::seconds(30)});
  const auto status = OrderedJson::parse(
      R"({"version":"1.2","uptime_seconds":5,"forgejo":{"ok":false,"at":")" + at +
      R"(","error":"dial tcp: connection refused"},"slots":[],"queue":[],
          "refusals":[{"at":")" + at + R"(","who":"user \"bob\"","why":"permission check failed"}]})");
  const std::string out = render_status(status, now, 0);
  EXPECT_NE(out.find("forgejo: failed 30s ago: dial tcp: connection refused\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Refused (newest first):\nAGO  WHO         WHY\n30s  user \"bob\"  permission check failed\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tolvo
