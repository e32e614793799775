/*
 * Tests the sync client at three depths: the escaping, query and parsing functions on literal
 * inputs, the calls against a MatrixHomeserver owned by the fixture, and the same calls against a
 * mock that validates them by the public contract. The fixture starts its server first and then
 * copies URL and token into the client. Its tests make a call and compare either the requests the
 * server recorded or the text of the returned error, so they cover what went over the wire as well
 * as the result.
 */
#include "matrix/sync_client.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/url_escape.hpp"
#include "fakes/matrix_homeserver.hpp"
#include "fakes/prism.hpp"
#include "matrix/room_messages.hpp"
#include "platform/http_server.hpp"

extern char** environ;

namespace tolvo {
namespace {

using fakes::MatrixHomeserver;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* sync_path = "/_matrix/client/v3/sync";

TEST(MatrixEscaping, PathSegmentAndQueryComponent) {
  struct Case {
    std::string_view in, segment, query;
  };
  // The two escapes differ: "a b" becomes "a%20b" in a path but "a+b" in a query, and ':', '$',
  // '&', '+', '=' and '@' stay as they are only in a path. A percent sign is escaped itself, so
  // "%41" turns into "%2541" and text that looks escaped already is not passed through. Bytes
  // outside ASCII are escaped one at a time.
  const Case cases[] = {
      {"!room:example.org", "%21room:example.org", "%21room%3Aexample.org"},
      {"a b/c?d#e;f,g", "a%20b%2Fc%3Fd%23e%3Bf%2Cg", "a+b%2Fc%3Fd%23e%3Bf%2Cg"},
      {"$&+:=@-_.~", "$&+:=@-_.~", "%24%26%2B%3A%3D%40-_.~"},
      {"%41", "%2541", "%2541"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01"},
      {"..", "..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_path_segment(c.in), c.segment);
    EXPECT_EQ(escape_query_component(c.in), c.query);
  }
  // The map sorts its keys, so "since" comes out before "timeout" though it is given after it. The
  // '&' inside the value must become %26, or "x" would be read as a parameter of its own.
  EXPECT_EQ(encode_query({{"timeout", {"30000"}}, {"since", {"s 1&x"}}, {"a", {"1", "2"}}}),
            "a=1&a=2&since=s+1%26x&timeout=30000");
  EXPECT_EQ(encode_query({}), "");
}

TEST(MatrixSyncResponse, ReadsOnlyItsKeys) {
  // The body mixes key spellings ("Next_Batch", "TYPE"), unknown keys, a null timeline and a null
  // invitation; the parse has to get through them all.
  auto parsed = parse_sync_response(R"({
    "Next_Batch": "s9", "extra": [1, 2],
    "rooms": {
      "join": {
        "!b:x": {"timeline": {"events": [
          {"type": "m.room.message", "sender": "@a:x", "content": {"msgtype": "m.text", "body": "hi"}},
          {"TYPE": "m.reaction", "sender": "@a:x", "content": "not an object"},
          {"type": "m.room.message", "sender": "@a:x"}
        ]}},
        "!a:x": {"state": {"events": []}},
        "!c:x": {"timeline": null}
      },
      "invite": {"!i:x": {"invite_state": {"events": []}}, "!j:x": null},
      "leave": {"!l:x": {}}
    }})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->next_batch, "s9");
  ASSERT_EQ(parsed->join.size(), 3u);
  EXPECT_EQ(parsed->join[0].first, "!b:x");  // the server's order
  ASSERT_EQ(parsed->join[0].second.events.size(), 3u);
  EXPECT_EQ(parsed->join[0].second.events[1].type, "m.reaction");
  // Content of the wrong shape survives the parse because it is kept raw, so one odd event cannot
  // fail a whole sync. The syncer sorts it out later.
  EXPECT_EQ(parsed->join[0].second.events[1].content, "not an object");
  EXPECT_TRUE(parsed->join[0].second.events[2].content.is_null());
  EXPECT_TRUE(parsed->join[1].second.events.empty());
  EXPECT_EQ(parsed->invite, (std::vector<std::string>{"!i:x", "!j:x"}));

  // A bare null and a body without "rooms" both count as valid responses with nothing in them.
  EXPECT_TRUE(parse_sync_response("null"));
  EXPECT_TRUE(parse_sync_response(R"({"next_batch": "s1"})"));
  // Covers empty input, text that is not JSON, a wrong type at several depths from "rooms" down to
  // an event's sender, and a second document after the first.
  for (const char* bad : {"", "<html>", R"({"next_batch": 5})", R"({"rooms": []})",
                          R"({"rooms": {"join": {"!a:x": {"timeline": {"events": {}}}}}})",
                          R"({"rooms": {"join": {"!a:x": {"timeline": {"events": [{"sender": 1}]}}}}})",
                          R"({"rooms": {"invite": ["!a:x"]}})", R"({"next_batch": "s1"} {})",
                          R"({"rooms": {"join": true}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_sync_response(bad));
  }
}

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second ID holds '/', '?' and '#', which would change the meaning of a URL if they were
    // sent unescaped.
    server_.add_room("!room:fake.test");
    server_.add_room("!a/b?c#d:fake.test");
    ASSERT_TRUE(server_.start());
    client_.homeserver = server_.url();
    client_.token = server_.access_token();
    // 60 seconds leaves room for a long-poll that the server holds for 30.
    client_.http = std::make_shared<HttpClient>(std::chrono::seconds(60));
  }

  MatrixHomeserver server_;
  matrixSyncClient client_;
};

TEST_F(SyncClientTest, SyncSendsTimeoutAndSinceOnly) {
  server_.add_message("!room:fake.test", "@alice:fake.test", "before");
  std::stop_source stop;
  auto initial = client_.sync(stop.get_token(), "");
  ASSERT_TRUE(initial) << initial.error().message();
  EXPECT_EQ(initial->next_batch, "s1");
  ASSERT_EQ(initial->join.size(), 1u);

  server_.add_message("!room:fake.test", "@alice:fake.test", "after");
  // A default stop_token has no stop state, so this call cannot be cancelled.
  auto next = client_.sync(std::stop_token(), initial->next_batch);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->next_batch, "s2");

  auto syncs = server_.requests_to(sync_path);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].method, "GET");
  EXPECT_EQ(syncs[0].query, "timeout=30000");
  EXPECT_EQ(syncs[1].query, "since=s1&timeout=30000");
  for (const auto& request : syncs) {
    EXPECT_EQ(header_value(request.headers, "Authorization"), "Bearer " + server_.access_token());
    // A GET without a body must not announce a content type.
    EXPECT_EQ(header_value(request.headers, "Content-Type"), std::nullopt);
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(SyncClientTest, JoinEscapesTheRoomAsOnePathSegment) {
  ASSERT_TRUE(client_.join_room("!room:fake.test"));
  ASSERT_TRUE(client_.join_room("!a/b?c#d:fake.test"));
  auto joins = server_.requests_under("/_matrix/client/v3/join/");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].path, "/_matrix/client/v3/join/%21room:fake.test");
  // An unescaped '/' would add a path segment and '?' would start a query. The joined room IDs
  // checked below show that the server gets the original ID back.
  EXPECT_EQ(joins[1].path, "/_matrix/client/v3/join/%21a%2Fb%3Fc%23d:fake.test");
  EXPECT_EQ(joins[0].query, "");
  EXPECT_EQ(joins[0].method, "POST");
  EXPECT_EQ(joins[0].body, "{}");
  EXPECT_EQ(header_value(joins[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(server_.joined_rooms(), (std::set<std::string>{"!room:fake.test", "!a/b?c#d:fake.test"}));
}

TEST_F(SyncClientTest, WhoamiGivesTheUserId) {
  auto user = client_.whoami();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, server_.user_id());
}

// Failures name the method and the path (never the query or the token) and
// carry the trimmed body.
TEST_F(SyncClientTest, FailuresCarryStatusAndBody) {
  server_.fail_join("!room:fake.test", 403);
  auto joined = client_.join_room("!room:fake.test");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(),
            "Matrix POST /_matrix/client/v3/join/%21room:fake.test: HTTP 403: "
            R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})");

  server_.set_sync_mode(MatrixHomeserver::SyncMode::error_status, 502);
  auto synced = client_.sync(std::stop_token(), "s0");
  ASSERT_FALSE(synced);
  EXPECT_THAT(synced.error().message(),
              StartsWith("Matrix GET /_matrix/client/v3/sync: HTTP 502: {\"errcode\""));

  // In this mode the failure comes from the parser, so the message starts with the parser's prefix
  // and names no method, path or status.
  server_.set_sync_mode(MatrixHomeserver::SyncMode::garbage);
  synced = client_.sync(std::stop_token(), "");
  ASSERT_FALSE(synced);
  EXPECT_THAT(synced.error().message(), StartsWith("parsing sync response: "));

  server_.set_token_accepted(false);
  auto user = client_.whoami();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(),
            "Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
            R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unrecognised access token."})");
  EXPECT_THAT(user.error().message(), Not(HasSubstr(server_.access_token())));

  // The copy shares the HTTP client and differs only in its address. A refused connection yields
  // no HTTP status, so only the absence of the token is checked.
  matrixSyncClient nowhere = client_;
  nowhere.homeserver = "http://127.0.0.1:1";
  auto refused = nowhere.whoami();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), Not(HasSubstr(server_.access_token())));
}

TEST_F(SyncClientTest, StopEndsALongPollInFlight) {
  server_.set_sync_mode(MatrixHomeserver::SyncMode::hang);
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return client_.sync(stop.get_token(), "s0"); });
  // Stopping before the request has reached the server would test a call that never waited; this
  // makes sure the long-poll is in flight.
  ASSERT_TRUE(server_.wait_for_sync_requests(1));
  stop.request_stop();
  // A guard against a hang, not a measurement: the server never answers.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync cancelled");
}

// Checks the client's requests against the public contract with the
// validating mock of the contract README (see fakes/prism.hpp). The mock
// rejects a request that does not fit the contract with 422 (or the
// contract's own 400), which the client reports as an error.
TEST(MatrixContract, RequestsValidateAgainstThePublicContract) {
  fakes::PrismMock prism("matrix-client-server.openapi.json");
  TOLVO_REQUIRE_PRISM(prism);
  const std::uint16_t port = prism.port();

  matrixSyncClient client{"http://127.0.0.1:" + std::to_string(port), "contract-token",
                          std::make_shared<HttpClient>(std::chrono::seconds(60))};
  // Starting from an error lets the loop condition admit the first attempt.
  Result<std::string> user = fail("not started");
  // The mock may still be starting up: 120 attempts with 250 ms between them give it about 30
  // seconds, plus the time of the calls.
  for (int attempt = 0; attempt < 120 && !user; ++attempt) {
    user = client.whoami();
    if (!user) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(user) << user.error().message();
  auto initial = client.sync(std::stop_token(), "");
  EXPECT_TRUE(initial) << initial.error().message();
  auto next = client.sync(std::stop_token(), "s72595_4483_1934");
  EXPECT_TRUE(next) << next.error().message();
  auto joined = client.join_room("!abc123:example.org");
  EXPECT_TRUE(joined) << joined.error().message();

  // The room commands' two calls.
  std::ostringstream printed;
  // This call gets the base URL with a trailing slash and the next one without, so the requests of
  // both forms are validated.
  auto sent = matrixSendMessage(*client.http, client.homeserver + "/", client.token, "!abc123:example.org",
                                "hello\n", printed);
  EXPECT_TRUE(sent) << sent.error().message();
  auto read = matrixGetMessages(*client.http, client.homeserver, client.token, "!abc123:example.org", 5, printed,
                                false);
  EXPECT_TRUE(read) << read.error().message();
}

}  // namespace
}  // namespace tolvo
