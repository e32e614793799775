// `make demo` as a test: the whole road of a request on loopback, from a
// "/claude" comment through the relay and the dispatcher to a slot's WAKEUP
// log, the queue, "/claude stop", a "!claude" chat request and the clean
// shutdown of every process. The script checks each step itself; this test
// runs it and checks what a reader of its output relies on.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Processes whose command line or working directory lies under `dir`.
std::vector<std::string> processes_under(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code cwd_error;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", cwd_error).string();
    if (cmdline.find(dir.string()) != std::string::npos || cwd.starts_with(dir.string())) {
      found.push_back(pid + " " + cmdline);
    }
  }
  return found;
}

TEST(Demo, RunsTheMainJobOnLoopbackAndLeavesNothingBehind) {
  const e2e::TempDir scratch_dir("tolvo-demo-test");
  ASSERT_FALSE(scratch_dir.path().empty());
  const fs::path& scratch = scratch_dir.path();
  const std::string build_dir = fs::path(TOLVO_BINARY).parent_path().string();
  const std::string script = std::string(TOLVO_SOURCE_DIR) + "/tests/e2e/demo.sh";

  const e2e::Outcome ran =
      e2e::run({.argv = {"bash", script, build_dir}, .env = {"TMPDIR=" + scratch.string()}, .merge_output = true});
  const std::string& out = ran.out;
  EXPECT_EQ(ran.status, 0) << out;

  // The request reached a slot, was acknowledged, and queued work drained.
  EXPECT_THAT(out, HasSubstr("WAKEUP {\"dispatch_id\":\""));
  EXPECT_THAT(out, HasSubstr("\"event\":\"dispatch\",\"intent\":\"fix the tests\",\"issue\":12,"));
  EXPECT_THAT(out, HasSubstr("(with token): Picked up by **tolvo-slot-"));
  EXPECT_THAT(out, HasSubstr("All slots are currently busy"));
  EXPECT_THAT(out, HasSubstr("WAKEUP {\"event\":\"stop\",\"issue\":12,\"repo\":\"quarnell/tolvo\"}"));
  // The operator's view is the status table, not raw JSON.
  EXPECT_THAT(out, HasSubstr("| SLOT          STATE  REACHABLE  WORK"));
  EXPECT_THAT(out, Not(HasSubstr("\"queue_length\"")));
  // A chat request reached a free slot with its room, and the agent's answer
  // and `agent done` followed.
  EXPECT_THAT(out, HasSubstr("\"intent\":\"summarise the open issues\",\"issue\":0,\"matrix_bot_token\":\"***\","
                             "\"matrix_room_id\":\"!dev:fake.test\""));
  EXPECT_THAT(out, HasSubstr("@bot:fake.test: Two issues are open"));
  EXPECT_THAT(out, HasSubstr("marked free"));
  // Every service stopped the clean way.
  for (const char* slot : {"tolvo-slot-1", "tolvo-slot-2"}) {
    EXPECT_THAT(out, HasSubstr(std::string("notified dispatcher: slot=") + slot + " free"));
  }
  EXPECT_THAT(out, HasSubstr("deregistered"));
  EXPECT_THAT(out, HasSubstr("dispatcher: shutting down..."));
  EXPECT_THAT(out, HasSubstr("Demo passed"));
  // No token is ever shown.
  for (const char* secret : {"demo-token", "demo-alice-token", "bench-token", "demo-alice-mx-token"}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }

  EXPECT_THAT(processes_under(scratch), ::testing::IsEmpty());
  EXPECT_TRUE(fs::is_empty(scratch)) << "the demo left its temporary folder behind";
}

}  // namespace
}  // namespace tolvo
