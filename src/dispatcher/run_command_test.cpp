/*
 * Checks the repeated relay registration of startRelayRefresh against a fake relay. The tests
 * start its thread, let the jthread's destructor stop and join it, and only then make their final
 * checks on the captured log and the recorded requests, so neither can still change.
 */
#include "dispatcher/run_command.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/relay.hpp"
#include "support/log_capture.hpp"

namespace tolvo {
namespace {

class RelayRefreshTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.start()); }

  LogFn capture() { return logs_.fn(); }
  std::vector<std::string> lines() const { return logs_.lines(); }
  // Accepts every line, so count is the total since the test began; a caller waiting for new lines
  // adds to the number already there.
  bool wait_for_lines(std::size_t count) {
    return logs_.wait_for([](const std::string&) { return true; }, count);
  }

  fakes::FakeRelay relay_;
  test_support::LogCapture logs_;
};

TEST_F(RelayRefreshTest, RepeatsTheWildcardRegistrationAndLogsEachOutcome) {
  const std::string url = "http://127.0.0.1:1/wakeup";
  {
    std::jthread refresh = startRelayRefresh(relay_.base_url(), "o/r", url,
                                             std::chrono::milliseconds(1), capture());
    ASSERT_TRUE(wait_for_lines(2));
    relay_.respond_with(500, "down for maintenance");
    // Counted after the switch to 500, yet a request answered just before may still log a success.
    // If 5 lines exist, the sixth may be that success, but the seventh comes from a later request
    // and must be a failure. Hence the wait for two more.
    const std::size_t before = lines().size();
    ASSERT_TRUE(wait_for_lines(before + 2));
  }  // stopping joins the thread
  const std::vector<std::string> logged = lines();
  const std::string refreshed =
      "dispatcher: relay registration refreshed relay=" + relay_.base_url() + " url=" + url;
  EXPECT_EQ(logged.front(), refreshed);
  EXPECT_EQ(logged.back(),
            "dispatcher: relay re-register failed: relay returned HTTP 500: down for maintenance");
  for (const std::string& line : logged)
    EXPECT_TRUE(line == refreshed || line == logged.back()) << line;

  auto requests = relay_.requests_to("/register");
  // Two lines before the switch and two after it, each the outcome of one request, make at least
  // four.
  ASSERT_GE(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"repo":"o/r","url":")" + url + "\"}");
  }
}

// The thread is stopped right after it starts, which shows that it waits a full period before its
// first request.
TEST_F(RelayRefreshTest, StoppingBeforeThePeriodSendsNothing) {
  { std::jthread refresh = startRelayRefresh(relay_.base_url(), "o/r", "http://127.0.0.1:1/w",
                                             relay_refresh_period, capture()); }
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace tolvo
