/*
 * Drives the relay over real loopback HTTP: relayCall() adds and removes registrations, and Inbox
 * servers at the registered URLs show which event bodies arrived. The fixture is built anew for
 * each test, so each one starts with an empty relay on a free port.
 */
#include "fakes/relay.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/recording_server.hpp"
#include "model/relay.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/eventually.hpp"

namespace tolvo::fakes {
namespace {

using test_support::eventually;

// A loopback /wakeup endpoint that records what it receives.
class Inbox {
 public:
  Inbox() {
    server_.handle("/wakeup", [](const HttpRequest&) { return HttpResponse{200, {}, ""}; });
    EXPECT_TRUE(server_.start());
  }
  std::uint16_t port() const { return server_.port(); }
  // A request is recorded before its handler runs, so once deliver() has its answer the body is
  // here and no waiting is needed.
  std::vector<std::string> bodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : server_.requests_to("/wakeup")) bodies.push_back(request.body);
    return bodies;
  }

 private:
  RecordingServer server_;
};

class FakeRelayTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.start().has_value()); }

  // A failed ASSERT leaves only this helper; the test that called it goes on.
  void add(const std::string& repo, std::int64_t issue, const std::string& branch,
           const std::string& url) {
    auto done = relayCall("POST", relay_.base_url() + "/register", repo, issue, branch, url);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  FakeRelay relay_;
};

TEST_F(FakeRelayTest, KeepsRegistrationsUntilDeletedByTheSameBody) {
  const std::string endpoint = relay_.base_url() + "/register";
  add("o/r", 12, "", "http://127.0.0.1:1/wakeup");
  add("o/r", 12, "", "http://127.0.0.1:1/wakeup");  // a refresh, not a second entry
  add("o/r", 0, "main", "http://127.0.0.1:1/wakeup");
  ASSERT_EQ(relay_.registrations().size(), 2u);

  // The body must equal the stored entry in all four fields, so the "main" entry for the same repo
  // and URL stays.
  ASSERT_TRUE(relayCall("DELETE", endpoint, "o/r", 12, "", "http://127.0.0.1:1/wakeup").has_value());
  EXPECT_EQ(relay_.registrations(),
            (std::vector<agentRegistration>{{"o/r", 0, "main", "http://127.0.0.1:1/wakeup"}}));

  relay_.respond_with(500, "down\n");
  // This body equals the remaining entry and would remove it in normal mode, so the size of 1
  // below shows that the fixed answer came first.
  EXPECT_FALSE(relayCall("DELETE", endpoint, "o/r", 0, "main", "http://127.0.0.1:1/wakeup"));
  EXPECT_EQ(relay_.registrations().size(), 1u);  // a fixed answer changes nothing
}

// The comment on issue 12 should reach wildcard and issue12, and the run on "main" should reach
// wildcard and branch_main. The inbox other is registered for another repo and for issue 13, so it
// gets neither.
TEST_F(FakeRelayTest, FansAnEventOutToMatchingRegistrationsOnLoopbackOnly) {
  Inbox wildcard, issue12, branch_main, other;
  const auto url = [](const Inbox& inbox, const std::string& host) {
    return "http://" + host + ":" + std::to_string(inbox.port()) + "/wakeup";
  };
  // A registration naming another host is still delivered to 127.0.0.1 (the
  // host here is loopback too, so that even a faulty fake sends nothing off
  // this machine).
  add("o/r", 0, "", url(wildcard, "127.0.0.2"));
  add("o/r", 12, "", url(issue12, "127.0.0.1"));
  add("o/r", 0, "main", url(branch_main, "127.0.0.1"));
  add("o/other", 0, "", url(other, "127.0.0.1"));
  add("o/r", 13, "", url(other, "127.0.0.1"));

  const std::string comment = R"({"event":"issue_comment","repo":"o/r","issue":12,"comment":"hi"})";
  auto delivered = relay_.deliver(comment);
  ASSERT_TRUE(delivered.has_value()) << delivered.error().message();
  ASSERT_EQ(delivered->size(), 2u);
  EXPECT_EQ((*delivered)[0].sent_to, url(wildcard, "127.0.0.1"));
  EXPECT_EQ((*delivered)[0].status, 200);

  // Through the HTTP side, as the demo does it.
  const std::string run = R"({"event":"action_run","repo":"o/r","branch":"main","status":"success"})";
  auto posted = HttpClient().post_json(relay_.base_url() + "/event", run);
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(posted->status, 200);

  EXPECT_EQ(wildcard.bodies(), (std::vector<std::string>{comment, run}));
  EXPECT_EQ(issue12.bodies(), (std::vector<std::string>{comment}));
  EXPECT_EQ(branch_main.bodies(), (std::vector<std::string>{run}));
  EXPECT_TRUE(other.bodies().empty());

  // Valid JSON, but an array instead of an event object.
  EXPECT_FALSE(relay_.deliver("[1]").has_value());
}

TEST_F(FakeRelayTest, AHangingRelayIsReleasedByStop) {
  relay_.hang();
  std::thread caller([&] {
    // No time limit: only stop() can end this call.
    EXPECT_FALSE(relayCall(HttpClient(), "POST", relay_.base_url() + "/register", "o/r", 1, "",
                           "http://127.0.0.1:1/w")
                     .has_value());
  });
  // Makes sure the request has arrived before stop(). It may not be waiting yet, which does no
  // harm: the handler checks stopping_ before it sleeps.
  EXPECT_TRUE(eventually([&] { return !relay_.requests_to("/register").empty(); }));
  relay_.stop();
  // Joining before stop() would block forever. The released handler answers 503 before it reaches
  // the list, hence no registration.
  caller.join();
  EXPECT_TRUE(relay_.registrations().empty());
}

}  // namespace
}  // namespace tolvo::fakes
