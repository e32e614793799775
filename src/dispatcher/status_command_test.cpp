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
  const Case cases[] = {
      {0s, "0s"},         {59s, "59s"},         {60s, "1m"},           {59min + 59s, "59m"},
      {1h, "1h00m"},      {3h + 5min, "3h05m"}, {24h, "1d00h"},        {50h + 30min, "2d02h"},
      {-30s, "0s"},  // a clock that moved back
  };
  for (const Case& c : cases) EXPECT_EQ(format_age(now - c.ago, now), c.text) << c.text;
}

TEST(DispatcherStatusTable, EmptyQueueAndUnknownStatusStillReadable) {
  const auto slots = OrderedJson::parse(
      R"({"queue_length":0,"slots":{"b":{"status":"free","assigned_at":"0001-01-01T00:00:00Z"},
          "a":{"assigned_at":"0001-01-01T00:00:00Z"}}})");
  const std::string out = render_status(slots, OrderedJson::array(), SysTime{}, 80);
  EXPECT_EQ(out,
            "SLOT  STATE  WORK  FOR  PR\n"
            "a     ?      -     -    -\n"
            "b     free   -     -    -\n"
            "\n"
            "Queue: empty\n");
}

TEST(DispatcherStatusTable, ChatRoomsAndWaitingTimes) {
  using namespace std::chrono;
  const SysTime now = time_point_cast<nanoseconds>(sys_days{2026y / 12 / 15} + 10h);
  const std::string hour_ago = format_rfc3339(Timestamp{now - 1h});
  const auto slots = OrderedJson::parse(R"({"slots":{
      "a":{"status":"busy","assigned_room":"!dev:x","assigned_at":")" + hour_ago + R"("},
      "b":{"status":"busy","assigned_at":")" + hour_ago + R"("}}})");
  const auto queue = OrderedJson::parse(R"([
      {"evt":{"repo":"o/r","issue":4},"intent":"now","queued_at":")" +
                                        format_rfc3339(Timestamp{now - 90s}) + R"("},
      {"evt":{"matrix_room_id":"!ops:x"},"intent":"older file"},
      {"evt":{},"intent":"bad time","queued_at":"later"}])");
  EXPECT_EQ(render_status(slots, queue, now, 80),
            "SLOT  STATE  WORK    FOR    PR\n"
            "a     busy   !dev:x  1h00m  -\n"
            "b     busy   chat    1h00m  -\n"
            "\n"
            "Queue: 3 waiting\n"
            "#  FROM    WAITING  INTENT\n"
            "1  o/r#4   1m       now\n"
            "2  !ops:x  -        older file\n"
            "3  chat    -        bad time\n");
}

}  // namespace
}  // namespace tolvo
