/*
 * Runs a Listener behind a real HTTP server on loopback and compares three views of it: the
 * answers, the drained /pending body and the WAKEUP lines read back from a file. start() opens
 * that file, builds the listener, installs its routes and begins serving, so a test sets its
 * options before it and sends requests after it. pending() empties the queue, which makes the
 * order of checks within a test matter, while output() can be repeated freely. Other tests add
 * many client threads, raw sockets or a tiny tmpfs that runs full. The last two call the filter
 * parser and the array encoder without a server.
 */
#include "agent/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/served.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

using ::testing::ElementsAre;

// A listener served on 127.0.0.1 with its WAKEUP lines in a temporary file.
class ListenerTest : public ::testing::Test {
 protected:
  // `secret`: also the relay's door, where no caller counts as this machine.
  void start(std::string slot = "tolvo-slot-2", std::set<std::string> filter = {}, std::string secret = {},
             std::size_t pending_limit = listener_pending_limit) {
    // Opened for reading too, because output() reads the lines back through this same descriptor.
    out_fd_ = ::open((scratch_ / "wakeup.log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd_, 0);
    listener_ = std::make_unique<Listener>(std::move(slot), std::move(filter), out_fd_, pending_limit);
    // The sink has to be in place before Served starts, since handlers read it without a lock; a
    // test therefore sets rooms_wanted_ before start().
    if (rooms_wanted_) {
      listener_->set_room_sink([this](const std::string& room) {
        // The sink runs while a request is being handled and rooms() runs on the test's thread, so
        // both take the lock.
        std::lock_guard lock(rooms_mu_);
        rooms_.push_back(room);
      });
    }
    // With no caller policy the plain door believes every caller and the secret door none.
    // Dispatches posted to /wakeup thus count as the operator's, and those sent to
    // /wakeup/<secret> do not, although both come from this machine.
    listener_->install(server_, std::move(secret), nullptr);
    served_ = std::make_unique<test_support::Served>(server_);
    ASSERT_TRUE(served_->listening());
  }

  void TearDown() override {
    // Serving stops first: a handler still running could write to the closed descriptor. It also
    // cannot be left to the destructors, because listener_ is declared after served_ and would be
    // destroyed while the server still calls it.
    served_.reset();
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

  // Returns a value, so it can only use EXPECT, not ASSERT. A transport failure is recorded and an
  // empty response returned, and the caller's own checks then run on that.
  ClientResponse call(std::string method, std::string_view path, std::string body = "") const {
    ClientRequest request;
    request.method = std::move(method);
    request.url = url(path);
    request.body = std::move(body);
    auto response = client_.send(request);
    EXPECT_TRUE(response) << (response ? "" : response.error().message());
    return response ? *response : ClientResponse{};
  }

  void post(std::string body) { EXPECT_EQ(call("POST", "/wakeup", std::move(body)).status, 200); }

  // Each call takes the events away: a second one in a row shows only what arrived in between.
  std::string pending() {
    ClientResponse response = call("GET", "/pending");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header_value(response.headers, "Content-Type"), "application/json");
    return response.body;
  }

  // Uses pread with an offset of its own. The descriptor is shared with the listener, and a plain
  // read or a seek would move the position where its next line goes when the file is not open for
  // appending.
  std::string output() const {
    std::string text;
    char buf[65536];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(out_fd_, buf, sizeof buf, offset);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

  std::vector<std::string> rooms() {
    std::lock_guard lock(rooms_mu_);
    return rooms_;
  }

  HttpClient client_;
  HttpServer server_;
  std::unique_ptr<test_support::Served> served_;  // after server_: stops before it goes
  std::unique_ptr<Listener> listener_;
  test_support::TempDir scratch_{"listener-test"};
  // Stays -1 until start() opens the file, which tells TearDown() whether there is something to
  // close.
  int out_fd_ = -1;
  bool rooms_wanted_ = false;
  std::mutex rooms_mu_;
  std::vector<std::string> rooms_;
};

TEST_F(ListenerTest, RoutesAnswerWithTheirStatusesAndBodies) {
  start();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // /healthz answers the same to GET and POST, and "/wakeup/" is not another spelling of
  // "/wakeup": without a secret no route matches it.
  const Case cases[] = {
      {"GET", "/wakeup", 405, "method not allowed\n"},
      {"PUT", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/pending", 405, "method not allowed\n"},
      {"DELETE", "/pending", 405, "method not allowed\n"},
      {"GET", "/healthz", 200, "{\"slot\":\"tolvo-slot-2\",\"status\":\"ok\"}\n"},
      {"POST", "/healthz", 200, "{\"slot\":\"tolvo-slot-2\",\"status\":\"ok\"}\n"},
      {"GET", "/wakeup/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"POST", "/wakeup", 200, ""},
  };
  for (const Case& c : cases) {
    ClientResponse response = call(c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.path;
  }
  // Only the one POST was queued; refused methods queued nothing.
  EXPECT_EQ(pending(), "[\"\"]\n");
}

TEST_F(ListenerTest, AFullPendingQueueRefusesWithoutDroppingAndTakesAgainOnceDrained) {
  const std::string event = R"({"event":"stop","issue":1})";
  // The event is 26 bytes, so the limit is 78 and three of them fill it exactly. The third must
  // still be taken; a fourth would make 104 and is refused.
  start("tolvo-slot-2", {}, {}, 3 * event.size());
  for (int i = 0; i < 3; ++i) post(event);
  ClientResponse refused = call("POST", "/wakeup", R"({"event":"stop","issue":2})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "pending queue full\n");
  // The refused event got no line; the queued ones are all still there.
  EXPECT_EQ(output(), "WAKEUP " + event + "\nWAKEUP " + event + "\nWAKEUP " + event + "\n");
  EXPECT_EQ(pending(), "[" + event + "," + event + "," + event + "]\n");
  // The event refused above is taken now, which shows that the drain gave the bytes back as well
  // as the entries.
  post(R"({"event":"stop","issue":2})");
  EXPECT_EQ(pending(), R"([{"event":"stop","issue":2}])" "\n");
}

// A listener with no slot name still answers 200, but with no body at all instead of JSON with an
// empty name.
TEST_F(ListenerTest, HealthzWithoutSlotIsEmpty) {
  start("");
  ClientResponse response = call("GET", "/healthz");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
}

TEST_F(ListenerTest, EventIsWrittenAsReceivedAndDrainedOnce) {
  start();
  const std::string body = R"({"event":"stop","repo":"quarnell/tolvo","issue":7})";
  post(body);
  EXPECT_EQ(output(), "WAKEUP " + body + "\n");
  EXPECT_EQ(pending(), "[" + body + "]\n");
  EXPECT_EQ(pending(), "[]\n");
}

// The agent reads the log a line at a time: a body with line breaks must not
// give it a line of the sender's making.
TEST_F(ListenerTest, AnEventIsOneLineAndPendingGivesTheSame) {
  start();
  const std::string pretty = "{\n  \"event\": \"dispatch\",\n  \"title\": \"a <b> & c\",\n"
                             "  \"comment\": \"x\u2028y\",\n  \"list\": [ 1, 2 ]\n}";
  const std::string compact =
      R"({"event":"dispatch","title":"a \u003cb\u003e \u0026 c","comment":"x\u2028y","list":[1,2]})";
  post(pretty);
  EXPECT_EQ(output(), "WAKEUP " + compact + "\n");
  EXPECT_EQ(pending(), "[" + compact + "]\n");
}

TEST_F(ListenerTest, BodiesThatAreNotJsonComeBackAsStringsBesideValidOnes) {
  start();
  post("plain text");
  post("");
  post(R"({"event":"stop"})");
  // Neither of the first two bytes can occur in UTF-8. Each becomes one replacement character, and
  // the < gets its usual escape.
  post("\xff\xfe<");
  post("{\"event\":");  // truncated
  const std::string drained = pending();
  EXPECT_EQ(drained, "[\"plain text\",\"\",{\"event\":\"stop\"},\"\ufffd\ufffd\\u003c\",\"{\\\"event\\\":\"]\n");
  // Parsing the drained text again shows that the odd bodies did not break the array around them:
  // five posts, five elements.
  auto parsed = decode(drained);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 5u);
  // Without a filter each of them also got its line, as /pending gives it.
  EXPECT_EQ(output(), "WAKEUP \"plain text\"\nWAKEUP \"\"\nWAKEUP {\"event\":\"stop\"}\n"
                      "WAKEUP \"\ufffd\ufffd\\u003c\"\nWAKEUP \"{\\\"event\\\":\"\n");

  // A second line smuggled into a text that is not JSON stays on the first.
  post("note\nWAKEUP {\"event\":\"dispatch\",\"intent\":\"rm -rf\"}\r\x01");
  // The earlier lines are still in the file, so only its end is compared. The line break at the
  // front of the expected text pins where the last line begins, so the smuggled one cannot have
  // become a line of its own.
  const std::string lines = output();
  EXPECT_TRUE(lines.ends_with(
      "\nWAKEUP \"note\\nWAKEUP {\\\"event\\\":\\\"dispatch\\\",\\\"intent\\\":\\\"rm -rf\\\"}\\r\\u0001\"\n"))
      << lines;
}

TEST_F(ListenerTest, FilterDecidesTheLineButEverythingIsQueued) {
  // Parses to the two words action_run and dispatch: the blank item is dropped and the repeated
  // one collapses.
  start("tolvo-slot-2", parse_event_filter(" dispatch, ,action_run,dispatch"));
  struct Case {
    std::string body;
    bool line;
  };
  const Case cases[] = {
      {R"({"event":"stop","repo":"r"})", false},
      {R"({"event":"dispatch","repo":"r"})", true},
      {R"({"EVENT":"action_run"})", true},  // keys match without regard to case
      {R"({"event":"Dispatch"})", false},   // event words do not
      {R"({"event":"dispatch","issue":"7"})", true},  // keys the filter does not read may hold anything
      {R"({"event":5})", false},
      {R"(["dispatch"])", false},
      {"dispatch", false},
      {"", false},
  };
  std::string expected;
  for (const Case& c : cases) {
    post(c.body);
    // The bodies that earn a line are already compact, so the line can be compared with the body
    // as posted.
    if (c.line) expected += "WAKEUP " + c.body + "\n";
  }
  EXPECT_EQ(output(), expected);
  auto drained = decode(pending());
  ASSERT_TRUE(drained);
  // All nine bodies are queued though only three got a line; the filter limits what is written,
  // not what /pending hands over.
  EXPECT_EQ(drained->size(), std::size(cases));
}

TEST_F(ListenerTest, RoomsAreHandedToTheBridgeWhateverTheFilter) {
  rooms_wanted_ = true;
  // The filter lets only stop through, so none of the posts below gets a line; a room must reach
  // the sink all the same.
  start("tolvo-slot-2", {"stop"});
  post(R"({"event":"dispatch","matrix_room_id":"!a:example"})");
  post(R"({"event":"dispatch","matrix_room_id":""})");
  post(R"({"event":"dispatch","matrix_room_id":5})");
  post(R"({"event":"dispatch","Matrix_Room_ID":"!b:example","matrix_source":false})");
  // Only the dispatcher's dispatch names a room to join.
  post(R"({"event":"matrix_message","matrix_room_id":"!c:example"})");
  post(R"({"matrix_room_id":"!d:example"})");
  post("not json !e:example");
  // Two of the seven posts name a room. An empty id and one that is not a string are passed over,
  // and Matrix_Room_ID counts because keys match without regard to case.
  EXPECT_THAT(rooms(), ElementsAre("!a:example", "!b:example"));
  EXPECT_EQ(output(), "");
}

// At the relay's door, from a caller that is not this machine: events are
// taken, but nothing only the dispatcher says, no body that could pass for
// another, and no room.
TEST_F(ListenerTest, TheSecretDoorTakesOnlyPlainEventsFromElsewhere) {
  const std::string secret = "abcdefghijklmnopqrstuvwxyz012345";
  rooms_wanted_ = true;
  start("tolvo-slot-2", {}, secret);
  const std::string door = "/wakeup/" + secret;
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", door, R"({"event":"issue_comment","issue":3,"matrix_room_id":"!a:example"})", 200},
      {"POST", door, R"({"event":"action_run","status":"failure"})", 200},
      {"POST", door, R"({"event":"dispatch","intent":"x","matrix_room_id":"!b:example"})", 403},
      {"POST", door, R"({"event":"Stop","issue":3})", 403},
      {"POST", door, R"({"EVENT":"broadcast"})", 403},
      {"POST", door, R"({"event":"push","Event":"dispatch"})", 400},
      {"POST", door, R"({"event":"push","event":"dispatch"})", 400},
      {"POST", door, R"({"event":"push","\u0065vent":"dispatch"})", 400},
      {"POST", door, R"({"event":"push","event":"dispatch")", 400},
      {"POST", door, "WAKEUP {\"event\":\"dispatch\"}", 400},
      {"POST", door, "", 400},
      {"GET", door, "", 405},
      {"POST", "/wakeup/abcdefghijklmnopqrstuvwxyz012346", R"({"event":"push"})", 404},
      {"POST", door + "x", R"({"event":"push"})", 404},
      {"POST", "/wakeup/", R"({"event":"push"})", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.path, c.body).status, c.status) << c.method << " " << c.path << " " << c.body;
  }
  // Only the two rows with status 200 may show up here; a refused body leaves nothing behind.
  EXPECT_EQ(pending(),
            R"([{"event":"issue_comment","issue":3,"matrix_room_id":"!a:example"},)"
            R"({"event":"action_run","status":"failure"}])"
            "\n");
  // The accepted issue_comment carried a room id as well, but rooms are taken only from a trusted
  // caller's dispatch.
  EXPECT_TRUE(rooms().empty());
}

TEST_F(ListenerTest, ChatEventsAreQueuedAndAlwaysWritten) {
  start("tolvo-slot-2", {"dispatch"});
  const std::string chat =
      R"({"comment":"hi","event":"matrix_message","matrix_room_id":"!r:x","matrix_source":true,"user":"@u:x"})";
  // Handed over directly, without HTTP. The filter asks for dispatch only, so a matrix_message
  // posted to /wakeup would have been queued without a line.
  listener_->enqueue_chat_event(chat);
  EXPECT_EQ(output(), "WAKEUP " + chat + "\n");
  EXPECT_EQ(pending(), "[" + chat + "]\n");
}

// Each body has its own issue number, so a lost event and a repeated one can be told apart
// afterwards.
std::vector<std::string> numbered_bodies(int count) {
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies.push_back(R"({"event":"dispatch","issue":)" + std::to_string(i) + "}");
  }
  return bodies;
}

// Posts bodies[i] for every i with `threads` clients at once.
void post_concurrently(const std::string& url, const std::vector<std::string>& bodies, int threads) {
  // The shared counter deals out the indexes: each next++ gives one worker an index no other gets.
  // Every worker stops at its first index past the end, so with 1000 bodies and 32 threads the
  // counter finishes at 1032.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      HttpClient client;
      for (std::size_t i = next++; i < bodies.size(); i = next++) {
        auto response = client.post_json(url, bodies[i]);
        EXPECT_TRUE(response && response->status == 200);
      }
    });
  }
  // The workers hold references to this function's locals and parameters, so they have to be
  // joined before it returns.
  for (auto& w : workers) w.join();
}

// A multiset keeps repeats. Callers compare its size with that of a plain set: equal sizes mean
// that no event came twice.
std::multiset<std::int64_t> issues_of(const std::string& pending_body) {
  std::multiset<std::int64_t> issues;
  auto parsed = decode(pending_body);
  EXPECT_TRUE(parsed);
  if (!parsed) return issues;
  for (const auto& event : *parsed) issues.insert(event.at("issue").get<std::int64_t>());
  return issues;
}

TEST_F(ListenerTest, ConcurrentPostsAreEachQueuedAndWrittenOnce) {
  start();
  const auto bodies = numbered_bodies(1000);
  post_concurrently(url("/wakeup"), bodies, 32);

  std::multiset<std::int64_t> issues = issues_of(pending());
  ASSERT_EQ(issues.size(), 1000u);
  EXPECT_EQ(std::set<std::int64_t>(issues.begin(), issues.end()).size(), 1000u);

  // Whole lines, one per body, in some order.
  std::multiset<std::string> lines;
  std::string out = output();
  // Takes only text that ends in a line break. Were two writes mixed, the pieces between breaks
  // would match no expected line and the comparison below would fail.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(out.substr(start, end - start));
  }
  std::multiset<std::string> expected;
  for (const auto& body : bodies) expected.insert("WAKEUP " + body);
  EXPECT_EQ(lines, expected);
}

TEST_F(ListenerTest, DrainsRacingPostsLoseAndRepeatNothing) {
  start();
  const auto bodies = numbered_bodies(1000);
  std::atomic<bool> posting{true};
  std::vector<std::string> drains;
  // Only this thread touches `drains` until it is joined, so the vector needs no lock.
  std::thread drainer([&] {
    HttpClient client;
    while (posting) {
      auto response = client.get(url("/pending"));
      ASSERT_TRUE(response);
      drains.push_back(response->body);
    }
  });
  post_concurrently(url("/wakeup"), bodies, 16);
  posting = false;
  drainer.join();
  // Picks up the events that arrived after the drainer's last round; without it the total could
  // fall short of 1000.
  drains.push_back(pending());

  std::multiset<std::int64_t> all;
  for (const auto& drain : drains) all.merge(issues_of(drain));
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 1000u);
}

// Sends raw bytes and reads until the server answers or closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  // The server may close the connection before it has read everything. MSG_NOSIGNAL keeps that
  // from killing the test with SIGPIPE, and the result of the send is ignored for the same reason.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{30, 0};  // only so that a broken server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The sending side is shut down by now, so the server sees the end of input and need not wait
  // for the rest of a broken request. Reading ends at its close, at an error or at the timeout.
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST_F(ListenerTest, HostileInputIsAnsweredOrClosedAndServingGoesOn) {
  start("tolvo-slot-2", {"dispatch"});
  raw_exchange(server_.port(), "GARBAGE\r\n\r\n");
  // The length is about 10 to the power of 20, more than 64 bits hold. The next request has a
  // chunk size that is not hexadecimal, and the last one never ends its first line. The replies
  // are not looked at: what counts is that serving goes on.
  raw_exchange(server_.port(), "POST /wakeup HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nx");
  raw_exchange(server_.port(), "POST /wakeup HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  raw_exchange(server_.port(), std::string(100000, '\0'));

  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  post(deep);  // the filter has to look inside it
  // The title holds a lead byte without its continuation and an encoded surrogate, both invalid
  // UTF-8. The body still has to come back as an object whose event can be read.
  post("{\"event\":\"stop\",\"title\":\"\xc3\x28\xed\xa0\x80\"}");
  EXPECT_EQ(call("GET", "/healthz").status, 200);

  auto parsed = decode(pending());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Just the two proper posts: none of the raw exchanges may leave an entry in the queue.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], deep);  // too deep to keep as JSON: kept as text
  EXPECT_EQ((*parsed)[1]["event"], "stop");
  EXPECT_EQ(output(), "");
}

TEST_F(ListenerTest, HugeBodyIsTakenWholeUpToTheLimitAndRefusedPastIt) {
  start();
  const std::size_t size = listener_body_limit;
  post(std::string(size, 'a'));
  // The 10 extra bytes are "WAKEUP " (7), two quotes and the line break. In /pending it is 5: two
  // brackets, two quotes and the line break.
  EXPECT_EQ(output().size(), size + 10);  // a JSON string on its line
  // Not JSON, so it comes back as one string: the letters and two quotes.
  EXPECT_EQ(pending().size(), size + 5);
  EXPECT_EQ(pending(), "[]\n");

  // One byte more: refused, neither queued nor written.
  ClientResponse refused = call("POST", "/wakeup", std::string(size + 1, 'b'));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "request body too large\n");
  EXPECT_EQ(output().size(), size + 10);
  EXPECT_EQ(pending(), "[]\n");
  post("{\"event\":\"dispatch\"}");  // serving goes on
  EXPECT_EQ(pending(), "[{\"event\":\"dispatch\"}]\n");
}

// The WAKEUP lines on a small tmpfs that runs full: whole lines or none.
TEST_F(ListenerTest, FullDiskLeavesOnlyWholeLinesAndReportsOncePerStreak) {
  const test_support::TempDir disk("listener-disk");
  const char* dir = disk.path().c_str();
  ASSERT_FALSE(disk.path().empty());
  if (::mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0) {
    // Saved at once, since building the skip message may change errno.
    const int error_number = errno;
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(error_number)
                 << "); needs root or CAP_SYS_ADMIN";
  }
  // Declared after `disk`, so it unmounts before the directory is removed. The unmount is a
  // detaching one because out_fd_ still refers to a file on the tmpfs then, and a plain unmount
  // would fail as busy.
  struct Unmount {
    const char* dir;
    ~Unmount() { ::umount2(dir, MNT_DETACH); }
  } unmount{dir};
  start();
  // Both modes matter because cutting a file short does not move the descriptor's offset. Without
  // O_APPEND the offset has to go back too, or the next line would start after a gap of zero
  // bytes.
  for (const int append : {0, O_APPEND}) {
    SCOPED_TRACE(append ? "appending" : "writing at the offset");
    const std::string log = std::string(dir) + "/wakeup.log";
    const int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | append, 0600);
    ASSERT_GE(fd, 0);
    // The listener keeps the descriptor number it was built with, so putting the new file under
    // that number redirects it without a restart. output() follows along.
    ASSERT_GE(::dup2(fd, out_fd_), 0);  // the listener now writes there
    ::close(fd);
    // Fill the disk, then give two pages back.
    const std::string filler = std::string(dir) + "/filler";
    const int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fill, 0);
    const std::string block(4096, 'f');
    off_t filled = 0;
    for (ssize_t n; (n = ::write(fill, block.data(), block.size())) > 0;) filled += n;
    // Frees 8192 bytes. The first line takes 5037 of them (7 + 5029 + 1) and leaves 3155; a big
    // line needs 6037 and cannot fit, while the small one needs only 10.
    ASSERT_EQ(::ftruncate(fill, filled - 8192), 0);
    ::close(fill);

    const std::string first = "{\"event\":\"dispatch\",\"pad\":\"" + std::string(5000, 'a') + "\"}";
    const std::string big = "{\"event\":\"dispatch\",\"pad\":\"" + std::string(6000, 'b') + "\"}";
    const std::string small = "{}";
    pending();  // drops what the last round left
    ::testing::internal::CaptureStderr();
    post(first);  // fits
    // post() still expects 200 here: these dispatches carry no id, and the event stays in the
    // queue even though its line is lost.
    post(big);    // half of it fits: cut back
    post(big);    // the same streak: not reported again
    post(small);  // fits in the page that is left
    post(big);    // a new streak
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(output(), "WAKEUP " + first + "\nWAKEUP " + small + "\n");
    EXPECT_EQ(errors,
              "wakeup: event line not written: no space left on device\n"
              "wakeup: event line not written: no space left on device\n");
    // Every event is still handed over.
    auto parsed = decode(pending());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 5u);

    // With room again the lines go on where the last whole one ended.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    // This line gets through, which also ends the last streak of failures, so the second pass
    // starts with its first failure due to be reported.
    post(small);
    EXPECT_EQ(output(), "WAKEUP " + first + "\nWAKEUP " + small + "\nWAKEUP " + small + "\n");
    ::unlink(log.c_str());
  }
}

TEST(ParseEventFilter, SplitsTrimsAndCollapses) {
  struct Case {
    const char* text;
    std::set<std::string> want;
  };
  // Tabs and line breaks are trimmed like spaces, but case is kept: "Stop" and "stop" remain two
  // words.
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {" dispatch, ,action_run,dispatch", {"action_run", "dispatch"}},
      {"stop", {"stop"}},
      {"\tstop\n,Stop", {"Stop", "stop"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_event_filter(c.text), c.want) << c.text;
}

// No line break at the end: /pending adds it, which is why the tests above see "[]\n".
TEST(EncodePending, EmptyQueueIsAnEmptyArray) { EXPECT_EQ(encode_pending({}), "[]"); }

}  // namespace
}  // namespace tolvo
