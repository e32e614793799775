/*
 * Drives relayCall against a fake relay and checks both sides of the exchange: what the relay
 * recorded, and the value or error the caller got back. The fixture starts the relay before each
 * test, and endpoint() turns its base URL into the address that is called. Tests that need a
 * certain reply set it with respond_with() before calling; others stop the relay or make it hang.
 */
#include "model/relay.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fakes/relay.hpp"
#include "platform/http_server.hpp"

namespace tolvo {
namespace {

// googletest builds a new fixture for each test, so recorded requests and prepared replies do not
// carry over.
class RelayCallTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a relay that did not start.
  void SetUp() override { ASSERT_TRUE(relay_.start().has_value()); }

  std::string endpoint() const { return relay_.base_url() + "/register"; }

  fakes::FakeRelay relay_;
};

TEST_F(RelayCallTest, BodyKeepsFieldOrderAndLeavesOutEmptyFields) {
  // Issue 0 and branch "" are the empty values; the first expected body has neither key.
  ASSERT_TRUE(relayCall("POST", endpoint(), "quarnell/tolvo", 0, "", "http://127.0.0.1:1/wakeup")
                  .has_value());
  ASSERT_TRUE(
      relayCall("POST", endpoint(), "quarnell/tolvo", 12, "main", "http://127.0.0.1:2/wakeup")
          .has_value());

  auto requests = relay_.requests_to("/register");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"repo":"quarnell/tolvo","url":"http://127.0.0.1:1/wakeup"})");
  EXPECT_EQ(requests[1].body,
            R"({"repo":"quarnell/tolvo","issue":12,"branch":"main","url":"http://127.0.0.1:2/wakeup"})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(header_value(request.headers, "Content-Type"), "application/json");
  }
}

TEST_F(RelayCallTest, DeleteCarriesTheRegistrationBody) {
  ASSERT_TRUE(relayCall("POST", endpoint(), "o/r", 7, "", "http://127.0.0.1:1/w").has_value());
  ASSERT_EQ(relay_.registrations().size(), 1u);
  ASSERT_TRUE(relayCall("DELETE", endpoint(), "o/r", 7, "", "http://127.0.0.1:1/w").has_value());

  auto requests = relay_.requests_to("/register");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  // Comparing with the recorded POST holds DELETE to the same bytes without spelling out the JSON
  // again.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_TRUE(relay_.registrations().empty());
}

TEST_F(RelayCallTest, StatusesBelow300Succeed) {
  // 299 is the last status that succeeds; the next test starts at 300, the first that fails.
  for (int status : {201, 204, 299}) {
    relay_.respond_with(status, "");
    auto called = relayCall("POST", endpoint(), "o/r", 1, "", "http://127.0.0.1:1/w");
    EXPECT_TRUE(called.has_value()) << status << ": " << called.error().message();
  }
}

TEST_F(RelayCallTest, FailureKeepsStatusAndBodyUnchanged) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The trailing newline and the outer spaces show that the body is not trimmed, and 300 shows
  // that the prefix stays when the body is empty.
  const Case cases[] = {
      {300, "", "relay returned HTTP 300: "},
      {404, "no such registration\n", "relay returned HTTP 404: no such registration\n"},
      {500, "  spaced out  ", "relay returned HTTP 500:   spaced out  "},
  };
  for (const Case& c : cases) {
    relay_.respond_with(c.status, c.body);
    auto called = relayCall("DELETE", endpoint(), "o/r", 1, "", "http://127.0.0.1:1/w");
    ASSERT_FALSE(called.has_value()) << c.status;
    EXPECT_EQ(called.error().message(), c.message);
  }
}

TEST_F(RelayCallTest, TransportFailureIsReturnedWithoutPrefix) {
  // The URL is taken while the relay still runs, so it names an address that was really served
  // before stop().
  const std::string gone = relay_.base_url() + "/register";
  relay_.stop();
  auto called = relayCall("POST", gone, "o/r", 1, "", "http://127.0.0.1:1/w");
  ASSERT_FALSE(called.has_value());
  EXPECT_FALSE(called.error().message().starts_with("relay returned"));
  EXPECT_NE(called.error().message().find(gone), std::string::npos) << called.error().message();
}

// A relay that accepts and never answers must not block the caller forever.
TEST_F(RelayCallTest, GivesUpOnARelayThatNeverAnswers) {
  relay_.hang();
  // The overload that takes a client lets the test wait 200 ms rather than the default limit.
  const HttpClient impatient(std::chrono::milliseconds(200));
  auto called = relayCall(impatient, "POST", endpoint(), "o/r", 1, "", "http://127.0.0.1:1/w");
  EXPECT_FALSE(called.has_value());
}

}  // namespace
}  // namespace tolvo
