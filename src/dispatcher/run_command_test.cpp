#include "dispatcher/run_command.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/relay.hpp"

namespace tolvo {
namespace {

class RelayRefreshTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.start()); }

  LogFn capture() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Polls until `count` lines were logged; the limit only keeps a broken
  // build from hanging the suite.
  bool wait_for_lines(std::size_t count) {
    for (int i = 0; i < 2000 && lines().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return lines().size() >= count;
  }

  fakes::FakeRelay relay_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RelayRefreshTest, RepeatsTheWildcardRegistrationAndLogsEachOutcome) {
  const std::string url = "http://127.0.0.1:1/wakeup";
  {
    std::jthread refresh = startRelayRefresh(relay_.base_url(), "o/r", url,
                                             std::chrono::milliseconds(1), capture());
    ASSERT_TRUE(wait_for_lines(2));
    relay_.respond_with(500, "down for maintenance");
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
  ASSERT_GE(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"repo":"o/r","url":")" + url + "\"}");
  }
}

TEST_F(RelayRefreshTest, StoppingBeforeThePeriodSendsNothing) {
  { std::jthread refresh = startRelayRefresh(relay_.base_url(), "o/r", "http://127.0.0.1:1/w",
                                             relay_refresh_period, capture()); }
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace tolvo
