/*
 * Drives matrixSyncer::run from start to stop against a MatrixHomeserver, and checks
 * matrix_inviter on literal invitations. The fixture runs the syncer through std::async and
 * collects callbacks and log lines under a mutex, waking the test through a condition variable. A
 * typical test prepares the server, starts the syncer, changes the server while a long-poll is
 * held, waits for an effect and then compares deliveries, log lines and recorded requests.
 * Settings of the syncer have to be in place before start, because run reads them without a lock.
 */
#include "matrix/syncer.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matrix_homeserver.hpp"

namespace tolvo {
namespace {

using fakes::MatrixHomeserver;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* sync_path = "/_matrix/client/v3/sync";
constexpr const char* room = "!room:fake.test";
constexpr const char* other_room = "!other:fake.test";
constexpr const char* alice = "@alice:fake.test";
constexpr std::chrono::seconds guard(20);  // only against hangs

// One callback's arguments as a value: equality lets the matchers compare it, and the stream
// operator makes a failed comparison readable.
struct Delivered {
  std::string room, sender, body;
  friend bool operator==(const Delivered&, const Delivered&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    return out << d.room << " " << d.sender << " " << d.body;
  }
};

// A stand-in homeserver, a syncer pointed at it, and what the syncer
// delivered and logged. Run goes on a thread of its own, as the services do.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<MatrixHomeserver>();
    server_->add_room(room);
    server_->add_room(other_room);
  }

  void TearDown() override {
    // The run must be over before the fixture is destroyed. The mutex and the vectors are declared
    // after run_, so they would be gone before the future's own destructor waited for the thread
    // that uses them.
    stop_.request_stop();
    server_.reset();  // wakes any held request
    // Not valid when the test never started the syncer or has already taken its result.
    if (run_.valid()) run_.wait();
  }

  // Starts the server (once) and the syncer.
  void start(bool watch_all, std::string mxid = "") {
    // Lets a test put a fresh server in place and call start again: it resets the flag, and the
    // new server is started while the old wiring below is replaced.
    if (!started_) {
      ASSERT_TRUE(server_->start());
      started_ = true;
    }
    syncer_.client = std::make_shared<matrixSyncClient>(matrixSyncClient{
        server_->url(), server_->access_token(), std::make_shared<HttpClient>(std::chrono::seconds(60))});
    syncer_.mxid = std::move(mxid);
    syncer_.watch_all = watch_all;
    // Taken from the fixture's members, so a test that wants other delays sets those before start;
    // setting them on the syncer directly would be overwritten here.
    syncer_.retry_delay = retry_delay_;
    syncer_.quiet_pause = quiet_pause_;
    syncer_.on_message = [this](const std::string& r, const std::string& s, const std::string& b) {
      std::lock_guard lock(mu_);
      delivered_.push_back({r, s, b});
      changed_.notify_all();
    };
    syncer_.logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
      changed_.notify_all();
    };
    // The async policy matters: a deferred run would not begin until someone asked for the result,
    // and the waits for requests would time out.
    run_ = std::async(std::launch::async, [this] { return syncer_.run(stop_.get_token()); });
  }

  // Started and holding its first incremental sync.
  void start_looping(bool watch_all, std::string mxid = "") {
    start(watch_all, std::move(mxid));
    // The second sync request goes out only after the initial answer has been handled, its
    // invitations included. Events added from here on are therefore new to the syncer and not
    // history.
    ASSERT_TRUE(server_->wait_for_sync_requests(2));
  }

  // The syncer has processed every event added so far.
  void wait_until_caught_up() { ASSERT_TRUE(server_->wait_until_caught_up(guard)); }

  // Takes the result out of the future, so it can be called once per start, and not together with
  // run_result.
  Result<void> finish() {
    stop_.request_stop();
    EXPECT_EQ(run_.wait_for(guard), std::future_status::ready);
    return run_.get();
  }

  // For runs that end by themselves: no stop is requested, so a syncer that kept going after a
  // start-up failure would be caught by the guard.
  Result<void> run_result() {
    EXPECT_EQ(run_.wait_for(guard), std::future_status::ready);
    return run_.get();
  }

  std::vector<Delivered> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  bool wait_for_delivered(std::size_t count) {
    std::unique_lock lock(mu_);
    // The count is a minimum over the whole test, not since the last call. Tests that need the
    // exact deliveries compare the contents afterwards.
    return changed_.wait_for(lock, guard, [&] { return delivered_.size() >= count; });
  }
  bool wait_for_log_count(std::string_view prefix, std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, guard, [&] {
      std::size_t n = 0;
      // Each comparison adds 0 or 1; the lines are counted afresh at each wake-up, so lines logged
      // before the call count too.
      for (const auto& line : logs_) n += line.starts_with(prefix);
      return n >= count;
    });
  }

  std::unique_ptr<MatrixHomeserver> server_;
  matrixSyncer syncer_;
  std::stop_source stop_;
  std::future<Result<void>> run_;
  bool started_ = false;
  // Milliseconds in place of the syncer's default of five seconds, so tests that go through
  // several retries stay quick.
  std::chrono::milliseconds retry_delay_{5};
  std::chrono::milliseconds quiet_pause_{0};  // tests of the loop itself run unpaced

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Delivered> delivered_;
  std::vector<Delivered> refused_;  // by on_refused, when a test sets it
  std::vector<std::string> logs_;
};

// identifying -> initial sync -> looping -> stopped
TEST_F(SyncerTest, IdentifiesThenSkipsHistoryAndStopsCleanly) {
  server_->add_message(room, alice, "history");
  start_looping(true);
  EXPECT_EQ(syncer_.mxid, server_->user_id());
  EXPECT_EQ(server_->requests_to("/_matrix/client/v3/account/whoami").size(), 1u);
  server_->add_message(room, alice, "new");
  wait_until_caught_up();
  EXPECT_TRUE(finish());
  EXPECT_THAT(delivered(), ElementsAre(Delivered{room, alice, "new"}));
  EXPECT_THAT(logs(), ElementsAre("matrix sync: running as @bot:fake.test",
                                  "matrix sync: initial sync complete, entering loop"));
  auto syncs = server_->requests_to(sync_path);
  // The initial sync, the held one that brings "new", and the one that follows from the position
  // after it.
  ASSERT_GE(syncs.size(), 3u);
  EXPECT_EQ(syncs[0].query_param("since"), std::nullopt);
  EXPECT_EQ(syncs[1].query_param("since"), "s1");
  EXPECT_EQ(syncs[2].query_param("since"), "s2");
}

TEST_F(SyncerTest, KnownIdentitySkipsWhoami) {
  start_looping(true, "@given:fake.test");
  EXPECT_TRUE(server_->requests_to("/_matrix/client/v3/account/whoami").empty());
  // The given ID differs from the server's user on purpose. The syncer must go by what it was
  // given, so this message is its own and the next one, from the server's user, is somebody
  // else's.
  server_->add_message(room, "@given:fake.test", "own message");
  server_->add_message(room, server_->user_id(), "not us after all");
  ASSERT_TRUE(wait_for_delivered(1));
  EXPECT_THAT(delivered(), ElementsAre(Delivered{room, server_->user_id(), "not us after all"}));
}

TEST_F(SyncerTest, StartUpFailuresAreReturned) {
  struct Case {
    const char* name;
    bool token_accepted;
    std::optional<MatrixHomeserver::SyncMode> sync_mode;
    const char* mxid;
    const char* want_prefix;
  };
  // The first two cases refuse the same token. Giving the user ID in the second skips whoami, so
  // the refusal hits the initial sync instead and the prefix changes with it.
  const Case cases[] = {
      {"whoami refused", false, std::nullopt, "",
       "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "},
      {"initial sync refused", false, std::nullopt, "@bot:fake.test",
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 401: "},
      {"initial sync error status", true, MatrixHomeserver::SyncMode::error_status, "",
       "initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 500: "},
      {"initial sync garbage", true, MatrixHomeserver::SyncMode::garbage, "",
       "initial sync: parsing sync response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that neither the failure settings nor the recorded requests
    // of the last one carry over.
    server_ = std::make_unique<MatrixHomeserver>();
    started_ = false;
    server_->set_token_accepted(c.token_accepted);
    if (c.sync_mode) server_->set_sync_mode(*c.sync_mode);
    start(true, c.mxid);
    auto result = run_result();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(result.error().message(), Not(HasSubstr(server_->access_token())));
    // No retry at start-up.
    EXPECT_LE(server_->requests_to(sync_path).size(), 1u);
  }
}

TEST_F(SyncerTest, DeliversOnlyPlainTextFromOthers) {
  start_looping(true);
  // Between "first" and "second" stand events that deliver drops for different reasons: the
  // account's own message, other message types, an empty body, other event types, content that is
  // not an object, a msgtype that is a number and one that is absent. The reaction carries content
  // that would pass, so only its event type can rule it out.
  server_->add_message(room, alice, "first");
  server_->add_message(room, server_->user_id(), "own");
  server_->add_message(room, alice, "a notice", "m.notice");
  server_->add_message(room, alice, "an emote", "m.emote");
  server_->add_message(room, alice, "");
  server_->add_event(room, "m.room.topic", alice, {{"topic", "t"}, {"body", "topic"}});
  server_->add_event(room, "m.reaction", alice, {{"msgtype", "m.text"}, {"body", "reaction"}});
  server_->add_event(room, "m.room.message", alice, "not an object");
  server_->add_event(room, "m.room.message", alice, {{"msgtype", 5}, {"body", "bad type"}});
  server_->add_event(other_room, "m.room.message", "@bob:fake.test", {{"body", "no msgtype"}});
  server_->add_message(other_room, "@bob:fake.test", "second");
  server_->add_message(room, alice, "third");
  wait_until_caught_up();
  // Messages of different rooms may arrive in either order, so each is looked for by itself and
  // the total of three rules out extras.
  EXPECT_THAT(delivered(), Contains(Delivered{room, alice, "first"}));
  EXPECT_THAT(delivered(), Contains(Delivered{other_room, "@bob:fake.test", "second"}));
  EXPECT_THAT(delivered(), Contains(Delivered{room, alice, "third"}));
  EXPECT_EQ(delivered().size(), 3u);
  EXPECT_TRUE(finish());
}

TEST_F(SyncerTest, MessagesOfOneRoomArriveInOrder) {
  start_looping(true);
  // The five may reach the syncer in one answer or spread over several; the order has to hold
  // either way.
  for (int i = 0; i < 5; ++i) server_->add_message(room, alice, "m" + std::to_string(i));
  ASSERT_TRUE(wait_for_delivered(5));
  auto got = delivered();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].body, "m" + std::to_string(i));
}

TEST_F(SyncerTest, WatchedRoomsOnlyAndAddRoomFromAnotherThread) {
  server_->add_invite("!invited:fake.test", alice);
  start_looping(false);
  server_->add_message(room, alice, "unwatched");
  // The message has to be processed while no room is watched. Were the room added first, it might
  // be delivered after all.
  wait_until_caught_up();
  EXPECT_THAT(delivered(), IsEmpty());

  // Called while the loop runs on its own thread, which is what the lock around the rooms is for.
  // The empty ID and the repeated one must leave no trace: watched_rooms has one entry at the end.
  std::thread([this] {
    syncer_.add_room("");
    syncer_.add_room(room);
    syncer_.add_room(room);
  }).join();
  EXPECT_TRUE(syncer_.should_process(room));
  // Empty IDs never enter the set, so asking for one finds nothing.
  EXPECT_FALSE(syncer_.should_process(""));
  EXPECT_FALSE(syncer_.should_process(other_room));

  server_->add_message(other_room, alice, "still unwatched");
  server_->add_message(room, alice, "watched now");
  server_->add_invite("!later:fake.test", alice);
  wait_until_caught_up();
  EXPECT_TRUE(finish());
  EXPECT_THAT(delivered(), ElementsAre(Delivered{room, alice, "watched now"}));
  EXPECT_THAT(server_->requests_under("/_matrix/client/v3/join/"), IsEmpty());
  EXPECT_EQ(syncer_.watched_rooms().size(), 1u);
}

TEST_F(SyncerTest, WatchAllAcceptsInvitationsAndLogsFailedJoins) {
  // These two are there before the start, so the initial sync reports them and they are logged as
  // "pending invite"; the one added later is logged as "invite".
  server_->add_invite("!pending:fake.test", alice);
  server_->add_invite("!refused:fake.test", alice);
  server_->add_room("!later:fake.test");
  server_->fail_join("!refused:fake.test", 403);
  start_looping(true);

  server_->add_invite("!later:fake.test", alice);
  server_->add_message("!later:fake.test", alice, "after the invite");
  // Within one answer invitations are handled before messages, so once this message is delivered
  // the invitation ahead of it has been dealt with.
  ASSERT_TRUE(wait_for_delivered(1));
  EXPECT_TRUE(finish());

  EXPECT_EQ(server_->joined_rooms(), (std::set<std::string>{"!pending:fake.test", "!later:fake.test"}));
  auto lines = logs();
  EXPECT_THAT(lines, Contains("matrix sync: accepting pending invite to !pending:fake.test"));
  EXPECT_THAT(lines, Contains("matrix sync: accepting pending invite to !refused:fake.test"));
  EXPECT_THAT(lines, Contains("matrix sync: join !refused:fake.test failed: Matrix POST "
                              "/_matrix/client/v3/join/%21refused:fake.test: HTTP 403: "
                              R"({"errcode":"M_FORBIDDEN","error":"You are not invited to this room."})"));
  EXPECT_THAT(lines, Contains("matrix sync: accepting invite to !later:fake.test"));
  // The failed join is not retried.
  EXPECT_EQ(server_->requests_under("/_matrix/client/v3/join/%21refused").size(), 1u);
}

// With an allow list, the users of other servers neither pull the account
// into rooms nor reach on_message: their invitations stay pending, each
// logged once, and their messages go to on_refused.
TEST_F(SyncerTest, AllowListDecidesWhoseInvitationsAndMessagesCount) {
  constexpr const char* mallory = "@mallory:evil.test";
  server_->add_room("!alice-invite:fake.test");
  server_->add_room("!evil-pending:fake.test");
  server_->add_room("!evil-later:fake.test");
  server_->add_invite("!evil-pending:fake.test", mallory);
  server_->add_invite("!alice-invite:fake.test", alice);
  // With no entries the list admits the users of the account's own server, as the log line checked
  // below says: alice on fake.test passes and a user of evil.test does not.
  auto list = MatrixAllowList::parse({});
  ASSERT_TRUE(list);
  // Set before start_looping, because the syncer reads the list without a lock.
  syncer_.allowed = std::make_shared<const MatrixAllowList>(*list);
  syncer_.on_refused = [this](const std::string& r, const std::string& s, const std::string& b) {
    std::lock_guard lock(mu_);
    refused_.push_back({r, s, b});
  };
  start_looping(true);

  // The same invitation sent again is not logged again.
  server_->add_invite("!evil-later:fake.test", mallory);
  server_->add_invite("!evil-later:fake.test", mallory);
  server_->add_message(room, mallory, "!claude take over");
  server_->add_message(room, alice, "!claude fix it");
  ASSERT_TRUE(wait_for_delivered(1));
  // The delivery alone shows that the loop got as far as alice's message; this also covers events
  // still on their way.
  wait_until_caught_up();
  EXPECT_TRUE(finish());

  EXPECT_THAT(delivered(), ElementsAre(Delivered{room, alice, "!claude fix it"}));
  // Read without the mutex: finish has taken the result, so the thread that appended is done.
  EXPECT_THAT(refused_, ElementsAre(Delivered{room, mallory, "!claude take over"}));
  EXPECT_EQ(server_->joined_rooms(), (std::set<std::string>{"!alice-invite:fake.test"}));
  auto lines = logs();
  EXPECT_THAT(lines, Contains("matrix sync: accepting invitations and messages from users of :fake.test"));
  EXPECT_THAT(lines, Contains("matrix sync: accepting pending invite to !alice-invite:fake.test"));
  EXPECT_THAT(lines, Contains("matrix sync: leaving invite to !evil-pending:fake.test from "
                              "@mallory:evil.test pending: sender not allowed"));
  int later = 0;
  // Counts the lines that mention the room. Two would mean that the repeated invitation was logged
  // again.
  for (const auto& line : lines) later += line.find("!evil-later:fake.test") != std::string::npos;
  EXPECT_EQ(later, 1) << testing::PrintToString(lines);
  // The prefix covers both evil rooms, so neither join was even attempted.
  EXPECT_TRUE(server_->requests_under("/_matrix/client/v3/join/%21evil").empty());
}

// Who invited comes from the member event naming the account; anything
// else in the invitation's state, or a state of another shape, names nobody.
TEST(MatrixInviter, ReadsTheMemberEventOfTheAccount) {
  const std::string own = "@bot:fake.test";
  // The first case puts decoys ahead of the real event: a room name and the join of another user.
  // In "wrong types" one event fails by its sender and the other by its content, so no name may be
  // pieced together from the two.
  const struct {
    const char* name;
    const char* invitation;
    const char* want;
  } cases[] = {
      {"member event", R"({"invite_state":{"events":[
          {"type":"m.room.name","sender":"@x:a","state_key":"","content":{"name":"n"}},
          {"type":"m.room.member","sender":"@x:a","state_key":"@x:a","content":{"membership":"join"}},
          {"type":"m.room.member","sender":"@inviter:b","state_key":"@bot:fake.test",
           "content":{"membership":"invite"}}]}})", "@inviter:b"},
      {"keys in another case", R"({"Invite_State":{"Events":[{"Type":"m.room.member",
          "Sender":"@i:b","State_Key":"@bot:fake.test","Content":{"Membership":"invite"}}]}})", "@i:b"},
      {"another account's invitation", R"({"invite_state":{"events":[{"type":"m.room.member",
          "sender":"@i:b","state_key":"@other:fake.test","content":{"membership":"invite"}}]}})", ""},
      {"membership join", R"({"invite_state":{"events":[{"type":"m.room.member",
          "sender":"@i:b","state_key":"@bot:fake.test","content":{"membership":"join"}}]}})", ""},
      {"wrong types", R"({"invite_state":{"events":[{"type":"m.room.member","sender":5,
          "state_key":"@bot:fake.test","content":{"membership":"invite"}},
          {"type":"m.room.member","sender":"@ok:b","state_key":"@bot:fake.test","content":[]}]}})", ""},
      {"events not a list", R"({"invite_state":{"events":{}}})", ""},
      {"state not an object", R"({"invite_state":[1]})", ""},
      {"null", "null", ""},
      {"a string", R"("invite")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = decode(c.invitation);
    // Each text is valid JSON; what varies is its shape, which matrix_inviter must answer with an
    // empty name and not an error.
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(matrix_inviter(*value, own), c.want);
  }
}

// looping -> backing off -> looping: each failure logs one line and asks for
// the same position again.
TEST_F(SyncerTest, BacksOffAndRetriesTheSamePosition) {
  start_looping(true);
  // The request held at this moment was accepted earlier, so its answer still arrives and is
  // delivered; the requests after it get 401.
  server_->set_token_accepted(false);
  server_->add_message(room, alice, "before the failure");  // answers the held request
  ASSERT_TRUE(wait_for_log_count("matrix sync: sync error: ", 3));

  server_->set_token_accepted(true);
  server_->add_message(room, alice, "after recovery");
  // Two in total, counting the message delivered before the failure.
  ASSERT_TRUE(wait_for_delivered(2));
  EXPECT_TRUE(finish());

  EXPECT_THAT(delivered(), ElementsAre(Delivered{room, alice, "before the failure"},
                                       Delivered{room, alice, "after recovery"}));
  for (const auto& line : logs()) {
    if (!line.starts_with("matrix sync: sync error: ")) continue;
    EXPECT_EQ(line,
              "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 401: "
              R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unrecognised access token."})"
              " \u2014 retrying in 5s");
  }
  // Every failed request and the first success after them ask for the same
  // position.
  auto syncs = server_->requests_to(sync_path);
  // Two levels: the outer one tells whether a failure has been seen, the inner one is the position
  // it asked for, which may be absent from a query.
  std::optional<std::optional<std::string>> failed_at;
  bool recovered = false;
  for (const auto& request : syncs) {
    if (request.status == 401) {
      if (!failed_at) failed_at = request.query_param("since");
      EXPECT_EQ(request.query_param("since"), *failed_at);
    } else if (failed_at && !recovered) {
      EXPECT_EQ(request.query_param("since"), *failed_at);
      recovered = true;
    }
  }
  // Without this the loop would also pass if no request had failed or none had succeeded
  // afterwards.
  EXPECT_TRUE(recovered);
}

TEST_F(SyncerTest, GarbageInTheLoopIsRetried) {
  start_looping(true);
  server_->set_sync_mode(MatrixHomeserver::SyncMode::garbage);
  // Gives the held request something to answer. Since an unreadable answer does not move the
  // position, the message is not lost and arrives once the server behaves again.
  server_->add_message(room, alice, "wake");
  ASSERT_TRUE(wait_for_log_count("matrix sync: sync error: parsing sync response: ", 2));
  server_->set_sync_mode(MatrixHomeserver::SyncMode::normal);
  ASSERT_TRUE(wait_for_delivered(1));
  EXPECT_TRUE(finish());
}

// backing off -> stopped
TEST_F(SyncerTest, StopDuringBackOffEndsRunWithoutError) {
  // Far longer than the guard of 20 seconds, so finish can succeed in time only if the stop
  // request cuts the pause short.
  retry_delay_ = std::chrono::hours(1);
  start_looping(true);
  server_->set_sync_mode(MatrixHomeserver::SyncMode::error_status, 503);
  server_->add_message(room, alice, "wake");
  // The line is logged just before the pause begins, so the stop request comes at its start or
  // during it; both must end the run.
  ASSERT_TRUE(wait_for_log_count("matrix sync: sync error: ", 1));
  EXPECT_TRUE(finish());
}

// looping, request in flight -> stopped
TEST_F(SyncerTest, StopInterruptsALongPollInFlight) {
  start_looping(true);
  // The request in flight now is held until the server stops.
  server_->set_sync_mode(MatrixHomeserver::SyncMode::hang);
  EXPECT_TRUE(finish());
}

// Long-polls that time out with nothing new keep the position and deliver
// nothing.
TEST_F(SyncerTest, EmptyAnswersKeepThePosition) {
  server_->add_message(room, alice, "history");
  // Answers come back empty after a millisecond, and with quiet_pause_ at zero the loop asks again
  // at once, which makes the six requests quick to reach.
  server_->set_max_hold(std::chrono::milliseconds(1));
  start(false);
  ASSERT_TRUE(server_->wait_for_sync_requests(6));
  EXPECT_TRUE(finish());
  EXPECT_THAT(delivered(), IsEmpty());
  auto syncs = server_->requests_to(sync_path);
  // Starts at 1 because the initial sync sends no position. The history message moved it to s1,
  // where the empty answers leave it.
  for (std::size_t i = 1; i < syncs.size(); ++i) EXPECT_EQ(syncs[i].query_param("since"), "s1");
}

// A server that ignores the long-poll and answers at once with nothing is not
// asked again before the pause ends; a stop request ends the pause.
TEST_F(SyncerTest, ImmediateEmptyAnswersArePaced) {
  quiet_pause_ = std::chrono::hours(1);
  server_->set_max_hold(std::chrono::milliseconds(0));
  start(false);
  // The initial answer and the first one of the loop. The initial sync is not followed by a pause,
  // so the second answer is the one that starts it.
  ASSERT_TRUE(server_->wait_for_sync_answers(2));
  // Unpaced, the next requests would follow within microseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_->requests_to(sync_path).size(), 2u);
  // The pause lasts an hour, so ending within the guard shows that the stop request interrupts it.
  EXPECT_TRUE(finish());
}

TEST_F(SyncerTest, EmptyNextBatchDropsSince) {
  start_looping(true);
  server_->empty_next_batch_once();
  server_->add_message(room, alice, "wake");
  ASSERT_TRUE(server_->wait_for_sync_requests(3));
  EXPECT_TRUE(finish());
  auto syncs = server_->requests_to(sync_path);
  // Index 2 is the request after the one that received the empty position. The syncer takes that
  // position over like any other, and since an empty one is left out of the query, the request
  // looks like an initial sync.
  EXPECT_EQ(syncs[2].query, "timeout=30000");
}

}  // namespace
}  // namespace tolvo
