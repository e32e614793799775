#include "agent/wakeup_command.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

Result<SlotInfo> in_slot_3() { return SlotInfo{"tolvo-slot-3", 20001}; }
Result<SlotInfo> outside() { return fail("not inside a tolvo-slot-N worktree (current path: /x)"); }

TEST(ResolveIdentity, FlagsGivenWinOverDetection) {
  struct Case {
    const char* name;
    WakeupOptions options;
    Result<SlotInfo> (*detect)();
    ListenerIdentity want;
  };
  auto opts = [](std::string slot, int port, std::string log, bool slot_given, bool port_given,
                 bool log_given) {
    WakeupOptions o;
    o.flags.slot = std::move(slot);
    o.flags.port = port;
    o.flags.log_file = std::move(log);
    o.slot_given = slot_given;
    o.port_given = port_given;
    o.log_file_given = log_given;
    return o;
  };
  // The rows hold 19999 when no port is given, so only port_given tells a chosen 19999 from the
  // default: with it set, the third row keeps 19999 although detection offers 20001.
  const Case cases[] = {
      {"inside, no flags", opts("", 19999, "", false, false, false), in_slot_3,
       {"tolvo-slot-3", 20001, "/tmp/wakeup-tolvo-slot-3.log"}},
      {"--slot only", opts("s7", 19999, "", true, false, false), in_slot_3,
       {"s7", 20001, "/tmp/wakeup-s7.log"}},
      {"--port only, even at its default", opts("", 19999, "", false, true, false), in_slot_3,
       {"tolvo-slot-3", 19999, "/tmp/wakeup-tolvo-slot-3.log"}},
      {"--slot and --port", opts("s7", 30000, "", true, true, false), nullptr,
       {"s7", 30000, "/tmp/wakeup-s7.log"}},
      {"--log-file empty", opts("", 19999, "", false, false, true), in_slot_3,
       {"tolvo-slot-3", 20001, ""}},
      {"--log-file path", opts("", 19999, "/var/x.log", false, false, true), in_slot_3,
       {"tolvo-slot-3", 20001, "/var/x.log"}},
      {"outside, no flags", opts("", 19999, "", false, false, false), outside, {"", 19999, ""}},
      {"outside, --slot", opts("s7", 19999, "", true, false, false), outside,
       {"s7", 19999, "/tmp/wakeup-s7.log"}},
  };
  for (const Case& c : cases) {
    bool detected = false;
    // A null `detect` in a row says that detection must not run, since slot and port are both
    // given. Should it run anyway, slot 3 stands in for the null pointer and the second
    // expectation below fails.
    auto detect = [&]() -> Result<SlotInfo> {
      detected = true;
      return c.detect ? c.detect() : in_slot_3();
    };
    EXPECT_EQ(resolve_identity(c.options, detect), c.want) << c.name;
    EXPECT_EQ(detected, c.detect != nullptr) << c.name;
  }
}

TEST(RunWakeup, RequiresAWatchBeforeAnythingElse) {
  WakeupOptions options;
  // Opening this log would fail, so the expected message shows that the watch check came first.
  options.flags.log_file = "/nonexistent-dir/wakeup.log";
  options.log_file_given = true;
  auto result = run_wakeup(options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "one of --issue, --branch, or --all is required");
}

}  // namespace
}  // namespace tolvo
