#include "agent/wakeup_lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/matrix_homeserver.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/relay.hpp"
#include "support/log_capture.hpp"
#include "support/saved_env.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using test_support::LogCapture;

// The predicates made here and in starts() own their text, so they stay valid after the argument
// is gone.
auto equals(std::string want) {
  return [want = std::move(want)](const std::string& line) { return line == want; };
}
auto starts(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) { return line.starts_with(prefix); };
}

TEST(ChatEvent, HasTheFiveKeysInOrderWithOutputEscapes) {
  EXPECT_EQ(chat_event("!r:x", "@ann:x", "look at <this> & \"that\""),
            R"({"comment":"look at \u003cthis\u003e \u0026 \"that\"","event":"matrix_message",)"
            R"("matrix_room_id":"!r:x","matrix_source":true,"user":"@ann:x"})");
}

// Points the credentials store at a file of the test's own for its lifetime.
class CredentialsFile {
 public:
  CredentialsFile() { ::setenv("TOLVO_CREDENTIALS_PATH", path_.c_str(), 1); }
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  // A missing file is no error for fs::remove, which matters when this is called before any
  // write().
  void remove() { fs::remove(path_); }

 private:
  test_support::TempDir dir_{"wakeup-credentials"};
  fs::path path_ = dir_.path() / "credentials.json";
  // Members are built before the constructor body runs, so this is set up before setenv() replaces
  // the variable.
  test_support::SavedEnv saved_{"TOLVO_CREDENTIALS_PATH"};
};

constexpr const char* slot = "tolvo-slot-4";
constexpr const char* room = "!work:fake.test";
constexpr const char* other_room = "!elsewhere:fake.test";
constexpr const char* alice = "@alice:fake.test";

// A listener serving on loopback with its lines in a file, and a stand-in
// homeserver that knows the slot's token.
class ChatBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    homeserver_.add_room(room);
    homeserver_.add_room(other_room);
    ASSERT_TRUE(homeserver_.start());
    out_fd_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(out_fd_, 0);
    // The filter names only `dispatch`, so a matrix_message that still reaches the output shows
    // that chat entries are not held back by it.
    listener_.emplace(slot, std::set<std::string>{"dispatch"}, out_fd_);
    listener_->install(server_);
    served_ = std::make_unique<test_support::Served>(server_);
    ASSERT_TRUE(served_->listening());
  }

  void TearDown() override {
    // The bridge goes first because its callback queues into the listener; then serving stops, and
    // only then is the descriptor closed that the listener writes to.
    bridge_.reset();
    served_.reset();
    ::close(out_fd_);
  }

  // Token and id are pasted in without escaping, so neither may contain a quote or a backslash.
  std::string entry(const std::string& token, const std::string& mxid) const {
    return R"({")" + std::string(slot) + R"(":{"matrix_token":")" + token + R"(","matrix_mxid":")" + mxid +
           R"("}})";
  }

  void start_bridge() {
    // The trailing slash of a configured homeserver must not reach the paths.
    bridge_ = start_chat_bridge(slot, homeserver_.url() + "/", *listener_, cancel_, lines_.fn());
    if (bridge_) {
      // The sink keeps a plain pointer, so no event naming a room may be posted once `bridge_` has
      // been reset.
      listener_->set_room_sink([b = bridge_.get()](const std::string& r) { b->add_room(r); });
    }
  }

  ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    request.body = body;
    // A failed request is recorded as a test failure and gives an empty response, so callers can
    // read status and body without a check of their own.
    auto response = HttpClient(std::chrono::seconds(10)).send(request);
    EXPECT_TRUE(response);
    return response ? *response : ClientResponse{};
  }

  std::string written() const {
    std::ifstream in(out_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  CredentialsFile credentials_;
  fakes::MatrixHomeserver homeserver_{"@slot4:fake.test"};
  test_support::TempDir scratch_{"wakeup-bridge"};
  fs::path out_path_ = scratch_.path() / "wakeup.out";
  int out_fd_ = -1;
  std::optional<Listener> listener_;
  HttpServer server_;
  std::unique_ptr<test_support::Served> served_;  // after server_: stops before it goes
  std::stop_source cancel_;
  LogCapture lines_;
  // Declared last, so that even without TearDown() it would be destroyed before the log and the
  // listener it uses.
  std::unique_ptr<ChatBridge> bridge_;
};

TEST_F(ChatBridgeTest, MessagesInRoomsNamedByEventsBecomeWakeupLinesWhateverTheFilter) {
  credentials_.write(entry(homeserver_.access_token(), "@slot4:fake.test"));
  start_bridge();
  ASSERT_TRUE(bridge_);
  EXPECT_THAT(lines_.lines(), Contains("matrix sync started as @slot4:fake.test"));
  ASSERT_TRUE(homeserver_.wait_for_sync_requests(2));  // past the initial sync

  const std::string dispatch = std::string(R"({"event":"dispatch","matrix_room_id":")") + room + R"("})";
  // This event must come before the messages: it is what makes the bridge watch `room`. No event
  // names `other_room`, so its message has to be left out.
  ASSERT_EQ(call("POST", "/wakeup", dispatch).status, 200);
  homeserver_.add_message(other_room, alice, "not for this slot");
  // Sent under the slot's own id. Queuing it would wake the slot with its own words.
  homeserver_.add_message(room, "@slot4:fake.test", "the slot's own words");
  homeserver_.add_message(room, alice, "please look at <this>");
  // The chat line is written by another thread, so reading the file before the bridge has caught
  // up could miss it.
  ASSERT_TRUE(homeserver_.wait_until_caught_up());

  const std::string chat =
      R"({"comment":"please look at \u003cthis\u003e","event":"matrix_message","matrix_room_id":"!work:fake.test",)"
      R"("matrix_source":true,"user":"@alice:fake.test"})";
  // Two lines for one event and three messages: the other room's message and the slot's own left
  // nothing behind.
  EXPECT_EQ(written(), "WAKEUP " + dispatch + "\nWAKEUP " + chat + "\n");
  EXPECT_EQ(call("GET", "/pending").body, "[" + dispatch + "," + chat + "]\n");

  bridge_.reset();  // cancelled: the loop ends without a word
  for (const auto& line : lines_.lines()) EXPECT_THAT(line, testing::Not(StartsWith("matrix sync exited")));
}

TEST_F(ChatBridgeTest, WithoutAnIdTheAccountAsksTheServer) {
  credentials_.write(entry(homeserver_.access_token(), ""));
  start_bridge();
  ASSERT_TRUE(bridge_);
  // The start message carries the stored id, which is empty here, so it ends after "as ". The id
  // the server reports appears only in the later line.
  EXPECT_THAT(lines_.lines(), Contains("matrix sync started as "));
  ASSERT_TRUE(lines_.wait_for(equals("matrix sync: running as @slot4:fake.test")));
  EXPECT_EQ(homeserver_.requests_to("/_matrix/client/v3/account/whoami").size(), 1u);
}

TEST_F(ChatBridgeTest, NoChatTokenForTheSlotMeansNoBridgeAndNoWord) {
  // nullopt removes the file; the other rows are written as they stand. They cover a text cut
  // short, an entry for slot 5 only, and an entry with an id but no token.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"no file", std::nullopt},
      {"not JSON", "{\"tolvo-slot-4\": "},
      {"another slot only", R"({"tolvo-slot-5":{"matrix_token":"t"}})"},
      {"empty token", R"({"tolvo-slot-4":{"matrix_token":"","matrix_mxid":"@x:y"}})"},
  };
  for (const auto& [name, text] : cases) {
    if (text) credentials_.write(*text);
    else credentials_.remove();
    start_bridge();
    EXPECT_EQ(bridge_, nullptr) << name;
  }
  // The log and the request list gather over all four rows, so one check after the loop covers
  // each of them.
  EXPECT_THAT(lines_.lines(), IsEmpty());
  EXPECT_THAT(homeserver_.requests(), IsEmpty());
}

TEST_F(ChatBridgeTest, AFailedLoopIsReportedAndTheListenerCarriesOn) {
  // With no stored id the loop has to ask whoami first, and that is where the refused token shows.
  credentials_.write(entry("a-token-the-server-refuses", ""));
  start_bridge();
  ASSERT_TRUE(bridge_);
  // The first part of this prefix comes from the exit callback in start_chat_bridge(), the rest
  // from the error it was given.
  ASSERT_TRUE(lines_.wait_for(starts("matrix sync exited: whoami: ")));
  EXPECT_EQ(call("POST", "/wakeup", R"({"event":"dispatch"})").status, 200);
}

// Answers POST /slot/free with a chosen status, or holds it until destroyed;
// records every request.
class FakeDispatcher {
 public:
  FakeDispatcher() {
    server_.handle("/slot/free", [this](const HttpRequest&) {
      std::unique_lock lock(mu_);
      // Passes at once unless hang() was called; then only the destructor lets it go. The wait
      // gives up the lock, so the destructor can still take it.
      released_.wait(lock, [&] { return !hang_ || stopping_; });
      return HttpResponse::text(status_, status_ < 300 ? "ok" : "no such slot");
    });
    EXPECT_TRUE(server_.start());
  }
  ~FakeDispatcher() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so a handler that has just tested the condition and is about to sleep
      // cannot miss the change.
      stopping_ = true;
    }
    // Held handlers are woken before the server stops, or their threads would still be waiting on
    // the condition.
    released_.notify_all();
    server_.stop();
  }
  std::string url() const { return server_.url(); }
  void answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : server_.requests_to("/slot/free")) bodies.push_back(request.body);
    return bodies;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  int status_ = 200;
  bool hang_ = false;
  bool stopping_ = false;
  fakes::RecordingServer server_;  // last: its connection threads end before the state they use
};

TEST(FinishListening, DeregistersThenFreesTheSlotAndOnlyWarnsOnFailures) {
  // `arrange` may be null, which leaves both servers answering normally. `want` lists the lines
  // after the registration message, and an entry ending in ": " is compared as a prefix only.
  // `notified` says whether the request reached the dispatcher, not whether it succeeded, so it is
  // true for the 404 and for the hang as well.
  struct Case {
    const char* name;
    std::function<void(fakes::FakeRelay&, FakeDispatcher&)> arrange;
    std::string slot;
    bool dispatcher_url;
    std::vector<std::string> want;
    bool notified;
  };
  const std::vector<Case> cases = {
      {"all well", nullptr, "tolvo-slot-2", true,
       {"deregistered", "notified dispatcher: slot=tolvo-slot-2 free"}, true},
      {"relay refuses", [](auto& relay, auto&) { relay.respond_with(500, "gone"); }, "tolvo-slot-2", true,
       {"warning: deregister failed: relay returned HTTP 500: gone",
        "notified dispatcher: slot=tolvo-slot-2 free"},
       true},
      {"dispatcher refuses", [](auto&, auto& dispatcher) { dispatcher.answer(404); }, "tolvo-slot-2", true,
       {"deregistered", "warning: dispatcher notify failed: HTTP 404: no such slot\n"}, true},
      {"dispatcher never answers", [](auto&, auto& dispatcher) { dispatcher.hang(); }, "tolvo-slot-2",
       true, {"deregistered", "warning: dispatcher notify failed: "}, true},
      {"no dispatcher URL", nullptr, "tolvo-slot-2", false, {"deregistered"}, false},
      {"no slot", nullptr, "", true, {"deregistered"}, false},
  };
  for (const Case& c : cases) {
    // Each row gets its own servers and log, so the counts and positions checked below start from
    // nothing.
    fakes::FakeRelay relay;
    ASSERT_TRUE(relay.start());
    FakeDispatcher dispatcher;
    LogCapture lines;
    const RelayFlags flags{relay.base_url(), "quarnell/tolvo", 5, "", false, ""};
    const DeliveryUrl delivery{.url = "http://127.0.0.1:1/wakeup"};
    RelayPresence presence(listener_presence(flags, delivery, lines.fn()));
    presence.start();
    ASSERT_TRUE(lines.has("registered: relay=" + relay.base_url() +
                          " repo=quarnell/tolvo url=http://127.0.0.1:1/wakeup"));
    // The servers are changed only after registration has succeeded, so a refusing relay refuses
    // the removal and not the registration.
    if (c.arrange) c.arrange(relay, dispatcher);
    // The short limit ends the row whose dispatcher never answers after 300 milliseconds instead
    // of the ten seconds of dispatcher_notify_time_limit.
    finish_listening(presence, c.slot, c.dispatcher_url ? dispatcher.url() : "",
                     HttpClient(std::chrono::milliseconds(300)), lines.fn());

    std::vector<std::string> got = lines.lines();
    // Drops the registration message, which was checked above and is not part of `want`.
    got.erase(got.begin());
    // Fatal on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The time-out's wording belongs to the HTTP client.
      if (c.want[i].ends_with(": ")) EXPECT_THAT(got[i], StartsWith(c.want[i])) << c.name;
      else EXPECT_EQ(got[i], c.want[i]) << c.name;
    }
    // One request to register and one to remove: a refused removal is not tried again.
    ASSERT_EQ(relay.requests().size(), 2u) << c.name;
    EXPECT_EQ(relay.requests()[1].method, "DELETE") << c.name;
    EXPECT_EQ(relay.requests()[1].body,
              R"({"repo":"quarnell/tolvo","issue":5,"url":"http://127.0.0.1:1/wakeup"})")
        << c.name;
    if (c.notified) {
      EXPECT_THAT(dispatcher.bodies(), ElementsAre(R"({"slot":"tolvo-slot-2"})")) << c.name;
    } else {
      EXPECT_THAT(dispatcher.bodies(), IsEmpty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvo
