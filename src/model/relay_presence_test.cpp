#include "model/relay_presence.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/relay.hpp"
#include "platform/files.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

using test_support::eventually;
using test_support::LogCapture;

constexpr const char* secret = "S3cr3tS3cr3tS3cr3tS3cr3tS3cr3tXY";

class RelayPresenceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.start()); }

  std::string url() const { return std::string("http://127.0.0.1:1/wakeup/") + secret; }

  // Short periods, the usual texts with the secret in the registered URL.
  RelayPresence::Options options(std::chrono::milliseconds refresh = std::chrono::hours(1)) {
    RelayPresence::Options o;
    o.registration = {relay_.base_url(), {"o/r", 0, "", url()}};
    o.secret = secret;
    o.log = logs_.fn();
    o.refresh_period = refresh;
    o.first_retry = std::chrono::milliseconds(5);
    o.longest_retry = std::chrono::milliseconds(20);
    o.answer_wait = std::chrono::milliseconds(200);
    o.texts = {.registered = "registered url=" + url(),
               .refreshed = "refreshed",
               .register_failed = "registering: ",
               .refresh_failed = "refresh failed: ",
               .retired = "retired",
               .retire_failed = "retire failed: ",
               .stale_removed = "stale removed",
               .stale_remove_failed = "stale remove failed: ",
               .deregistered = "deregistered",
               .deregister_failed = "deregister failed: "};
    return o;
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& request : relay_.requests_to("/register")) out.push_back(request.method);
    return out;
  }

  fakes::FakeRelay relay_;
  LogCapture logs_;
};

auto starts(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) { return line.starts_with(prefix); };
}

// A relay that refuses at first is asked again, with a growing wait, until it
// takes the registration; then it is refreshed, and a failed refresh is said
// as such. Each outcome also goes to the answer hook. The secret never shows.
TEST_F(RelayPresenceTest, RetriesUntilRegisteredThenRefreshes) {
  relay_.respond_with(503, "relay is down: " + url());
  std::mutex answers_mu;
  std::vector<std::pair<bool, std::string>> answers;
  RelayPresence::Options o = options(std::chrono::milliseconds(10));
  o.on_answer = [&](bool registered, const std::string& error) {
    std::lock_guard lock(answers_mu);
    answers.emplace_back(registered, error);
  };
  RelayPresence presence(std::move(o));
  presence.start();  // returns after the first, failed, attempt
  {
    std::lock_guard lock(answers_mu);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(),
              std::make_pair(false, std::string("relay returned HTTP 503: relay is down: http://127.0.0.1:1/wakeup/***")));
  }
  EXPECT_TRUE(logs_.has("registering: relay returned HTTP 503: relay is down: http://127.0.0.1:1/wakeup/*** "
                        "(retrying in 0s)"))
      << logs_.joined();
  ASSERT_TRUE(logs_.wait_for(starts("registering: "), 3));
  relay_.behave();
  ASSERT_TRUE(logs_.wait_for(starts("refreshed"), 2)) << logs_.joined();
  relay_.respond_with(500, "oops");
  ASSERT_TRUE(logs_.wait_for(starts("refresh failed: relay returned HTTP 500: oops"))) << logs_.joined();
  presence.stop();
  {
    std::lock_guard lock(answers_mu);
    const auto taken = std::find_if(answers.begin(), answers.end(), [](const auto& a) { return a.first; });
    ASSERT_NE(taken, answers.end());
    EXPECT_EQ(taken->second, "");
    EXPECT_NE(std::find(taken, answers.end(), std::make_pair(false, std::string("relay returned HTTP 500: oops"))),
              answers.end());
  }

  const auto lines = logs_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "registered url=http://127.0.0.1:1/wakeup/***"), 1);
  for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  for (const auto& request : relay_.requests_to("/register")) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"repo":"o/r","url":")" + url() + "\"}");
  }
}

// What a stop removes: nothing the relay never took, the registration it
// took, and one it is still answering (after a short wait for the answer).
TEST_F(RelayPresenceTest, WithdrawRemovesWhatTheRelayHasOrMayHave) {
  {
    SCOPED_TRACE("relay down");
    relay_.respond_with(503, "down");
    auto o = options();
    o.first_retry = std::chrono::hours(1);  // one attempt only
    RelayPresence presence(std::move(o));
    presence.start();
    presence.withdraw();
    presence.withdraw();  // only the first acts
    EXPECT_EQ(methods(), (std::vector<std::string>{"POST"}));
    EXPECT_FALSE(logs_.has("deregistered"));
  }
  relay_.behave();
  {
    SCOPED_TRACE("registered");
    RelayPresence presence(options());
    presence.start();
    presence.withdraw();
    EXPECT_EQ(methods(), (std::vector<std::string>{"POST", "POST", "DELETE"}));
    EXPECT_TRUE(logs_.has("deregistered"));
    EXPECT_TRUE(relay_.registrations().empty());
  }
  {
    SCOPED_TRACE("registration in flight");
    relay_.hang();
    RelayPresence presence(options());
    std::thread starting([&] { presence.start(); });
    ASSERT_TRUE(eventually([&] { return methods().size() == 4; }));
    std::thread stopping([&] { presence.withdraw(); });
    // The answer never comes; the removal is sent after the wait.
    ASSERT_TRUE(eventually([&] { return methods().size() == 5; }));
    EXPECT_EQ(methods().back(), "DELETE");
    relay_.behave();
    stopping.join();
    starting.join();
  }
}

// On the first start with a secret, the plain URL an earlier run registered
// is removed once, before the new registration.
TEST_F(RelayPresenceTest, RemovesTheOldPlainRegistrationFirst) {
  auto o = options();
  o.retire = RelayRegistration{relay_.base_url(), {"o/r", 0, "", "http://127.0.0.1:1/wakeup"}};
  RelayPresence presence(std::move(o));
  presence.start();
  presence.stop();
  const auto requests = relay_.requests_to("/register");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].body, R"({"repo":"o/r","url":"http://127.0.0.1:1/wakeup"})");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{"retired", "registered url=http://127.0.0.1:1/wakeup/***"}));
}

// A relay slow to store a registration: the removal at the stop goes out
// first, so the registration it takes afterwards is removed again.
TEST_F(RelayPresenceTest, ARegistrationTakenAfterItsRemovalIsRemovedAgain) {
  relay_.hold_registrations();
  auto o = options();
  o.answer_wait = std::chrono::milliseconds(50);
  o.late_answer_wait = std::chrono::seconds(20);
  RelayPresence presence(std::move(o));
  presence.start();
  std::thread slow_relay([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    relay_.behave();
  });
  presence.withdraw();
  slow_relay.join();
  EXPECT_TRUE(relay_.registrations().empty());
  EXPECT_EQ(methods(), (std::vector<std::string>{"POST", "DELETE", "DELETE"}));
}

// What the relay took is kept beside the secret; a registration an earlier
// run left (another URL, repository or branch) is removed before the new one.
TEST_F(RelayPresenceTest, ARegistrationAnEarlierRunLeftIsRemovedFirst) {
  test_support::TempDir dir("tolvo-relay");
  const std::string kept = dir.str() + "/registration";
  const agentRegistration earlier{"o/r", 0, "feat/old", "http://127.0.0.1:2/wakeup/old"};
  ASSERT_TRUE(write_file_atomic(kept, encode(to_json(earlier)), 0600));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const std::size_t before = relay_.requests_to("/register").size();
    auto o = options();
    o.last_registration_file = kept;
    RelayPresence presence(std::move(o));
    presence.start();
    presence.stop();
    const auto requests = relay_.requests_to("/register");
    std::vector<std::string> seen;
    for (std::size_t i = before; i < requests.size(); ++i) seen.push_back(requests[i].method + " " + requests[i].body);
    const std::string post = R"(POST {"repo":"o/r","url":")" + url() + "\"}";
    if (run == 1) {
      EXPECT_EQ(seen, (std::vector<std::string>{
                          R"(DELETE {"repo":"o/r","branch":"feat/old","url":"http://127.0.0.1:2/wakeup/old"})", post}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{post}));  // the same registration: nothing to remove
    }
    EXPECT_EQ(read_file(kept).value_or(""), R"({"repo":"o/r","url":")" + url() + "\"}");
  }
  EXPECT_EQ(logs_.lines().front(), "stale removed");
}

}  // namespace
}  // namespace tolvo
