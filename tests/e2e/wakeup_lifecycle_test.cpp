// `tolvo agent wakeup` from registration to a clean stop: the real binary in a
// slot worktree, the relay stand-in and a recording dispatcher on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/recording_server.hpp"
#include "fakes/relay.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/e2e_support.hpp"
#include "support/listener_e2e.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::free_port;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The dispatcher's side of a slot's exit: answers /slot/free, recorded.
class RecordingDispatcher {
 public:
  RecordingDispatcher() {
    server_.handle("/slot/free", [](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true})"); });
    EXPECT_TRUE(server_.start());
  }
  std::string url() const { return server_.url(); }
  // "METHOD body" of each /slot/free request.
  std::vector<std::string> freed() const {
    std::vector<std::string> freed;
    for (const auto& request : server_.requests_to("/slot/free")) freed.push_back(request.method + " " + request.body);
    return freed;
  }

 private:
  fakes::RecordingServer server_;
};

class WakeupLifecycle : public test_support::ListenerE2E {
 protected:
  // tolvo-slot-N whose port N + 19998 is free now; sets slot_ and port_.
  fs::path slot_dir() {
    Worktree tree = slot_worktree();
    slot_ = tree.slot;
    port_ = tree.port;
    return tree.dir;
  }

  std::string self_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup"; }

  // The secret the listener keeps under `file` in the test's home.
  std::string secret(const std::string& file) const {
    return e2e::slurp(base_ / ".config" / "tolvo" / file);
  }
  // Writes one, as an earlier run would have.
  std::string make_secret(const std::string& file) const {
    fs::create_directories(base_ / ".config" / "tolvo");
    const std::string made = "earlier-run-secret-0123456789abc";
    std::ofstream(base_ / ".config" / "tolvo" / file) << made;
    return made;
  }

  Child& start(const std::vector<std::string>& args, const fs::path& cwd) {
    return start_listener(args, cwd);
  }

  RecordingDispatcher dispatcher_;
  std::string slot_;
  int port_ = 0;
};

TEST_F(WakeupLifecycle, SignalStopsServingThenDeregistersThenFreesTheSlot) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    const fs::path dir = slot_dir();
    const std::size_t before = relay_.requests().size();
    Child& tolvo = start({"--all", "--url", self_url(), "--dispatcher-url", dispatcher_.url()}, dir);
    ASSERT_TRUE(tolvo.wait_ready()) << tolvo.err();
    tolvo.signal(signo);
    EXPECT_EQ(tolvo.wait_exit(), 0);

    // The relay is given the URL with the slot's secret; the plain URL an
    // earlier version registered is removed first, this once.
    const std::string made = secret("wakeup-secret-" + slot_);
    ASSERT_EQ(made.size(), 32u);
    const std::string plain = R"({"repo":"quarnell/tolvo","url":")" + self_url() + R"("})";
    const std::string registration =
        R"({"repo":"quarnell/tolvo","url":")" + self_url() + "/" + made + R"("})";
    EXPECT_EQ(tolvo.err(), "logging to /tmp/wakeup-" + slot_ + ".log\n" +
                               "removed the old plain registration: url=" + self_url() + "\n" +
                               "registered: relay=" + relay_.base_url() + " repo=quarnell/tolvo url=" +
                               self_url() + "/***\n" + "wakeup listener ready on :" + std::to_string(port_) +
                               "\n" + "shutting down...\n" + "deregistered\n" +
                               "notified dispatcher: slot=" + slot_ + " free\n");
    std::vector<std::string> calls;
    const auto requests = relay_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      calls.push_back(requests[i].method + " " + requests[i].path + " " + requests[i].body);
    }
    EXPECT_THAT(calls, ElementsAre("DELETE /register " + plain, "POST /register " + registration,
                                   "DELETE /register " + registration));
    EXPECT_THAT(relay_.registrations(), IsEmpty());
    EXPECT_EQ(dispatcher_.freed().back(), R"(POST {"slot":")" + slot_ + R"("})");
    // The server is gone with the process.
    EXPECT_FALSE(HttpClient(std::chrono::seconds(5)).get(self_url()));
  }
  EXPECT_EQ(dispatcher_.freed().size(), 2u);
}

// A loopback connection that sends the start of a /wakeup request and then
// nothing: a request in progress for as long as it is held. It goes in one
// write behind a complete first request, and the constructor returns once
// that one is answered: the listener has then read both, so a stop cannot
// take the connection for an idle one (or refuse it unaccepted).
class HeldRequest {
 public:
  explicit HeldRequest(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 send_all("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"ev") &&
                 read_answer();
  }
  ~HeldRequest() { ::close(fd_); }
  bool connected() const { return connected_; }

 private:
  bool send_all(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One answer with a Content-Length, read to its end.
  bool read_answer() {
    std::string got;
    char buffer[512];
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = got.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head_end) return false;
        const auto length = std::stoul(got.substr(length_at + 16));
        if (got.size() >= head_end + 4 + length) return true;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Signals at the moments a stop cannot simply run its course: the relay never
// answers the registration, a request holds the graceful wait, the relay never
// answers the removal. A registration in flight gets a few seconds for its
// answer and is then removed all the same (the relay may store it late); a
// second signal ends the process at once whatever it is waiting for, and
// skips what the clean-up has not done yet.
TEST_F(WakeupLifecycle, SignalAtAnyMomentEndsTheListener) {
  enum class Stuck { registering, request_in_progress, deregistering };
  struct Case {
    const char* name;
    Stuck stuck;
    bool second_signal;
    int status;
    bool delete_sent;   // the relay received a DELETE (answered or not)
    bool cleaned_up;    // "deregistered" and the slot freed in the dispatcher
  };
  // The clean-up follows the graceful wait, so a second signal during the
  // wait leaves the registration and the slot as they are.
  const std::vector<Case> cases = {
      {"relay hangs on register", Stuck::registering, false, 0, true, true},
      {"second signal while the registration is in flight", Stuck::registering, true, 128 + SIGTERM, false,
       false},
      {"second signal during the graceful wait", Stuck::request_in_progress, true, 128 + SIGTERM, false, false},
      {"second signal while the relay holds the removal", Stuck::deregistering, true, 128 + SIGTERM, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = slot_dir();
    (void)make_secret("wakeup-secret-" + slot_);  // nothing to retire: the POST comes first
    const std::size_t before = relay_.requests().size();
    const std::size_t freed_before = dispatcher_.freed().size();
    if (c.stuck == Stuck::registering) relay_.hang();
    Child& tolvo = start({"--all", "--url", self_url(), "--dispatcher-url", dispatcher_.url()}, dir);
    std::unique_ptr<HeldRequest> held;
    if (c.stuck == Stuck::registering) {
      ASSERT_TRUE(e2e::eventually([&] { return relay_.requests().size() > before; })) << tolvo.err();
    } else {
      ASSERT_TRUE(tolvo.wait_ready()) << tolvo.err();
      if (c.stuck == Stuck::request_in_progress) {
        held = std::make_unique<HeldRequest>(port_);
        ASSERT_TRUE(held->connected());
      } else {
        relay_.hang();
      }
    }

    tolvo.signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(e2e::eventually([&] {
        if (c.stuck == Stuck::deregistering) return relay_.requests().size() > before + 1;
        return tolvo.err().find("shutting down...") != std::string::npos;
      })) << tolvo.err();
      tolvo.signal(SIGTERM);
    } else if (c.stuck == Stuck::registering) {
      // The removal follows once the wait for the answer is over.
      ASSERT_TRUE(e2e::eventually([&] { return relay_.requests().size() > before + 1; })) << tolvo.err();
      relay_.behave();
    }
    EXPECT_TRUE(e2e::eventually([&] { return !tolvo.running(); })) << tolvo.err();
    EXPECT_EQ(tolvo.wait_exit(), c.status) << tolvo.err();
    EXPECT_THAT(tolvo.err(), HasSubstr("shutting down...\n"));
    if (c.cleaned_up) {
      EXPECT_THAT(tolvo.err(), HasSubstr("deregistered\n"));
    } else {
      EXPECT_THAT(tolvo.err(), Not(HasSubstr("deregistered\n")));
    }
    int deletes = 0;
    const auto requests = relay_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) deletes += requests[i].method == "DELETE";
    // A registration the relay took after its removal is removed again.
    const bool taken_late = c.stuck == Stuck::registering && !c.second_signal;
    EXPECT_EQ(deletes, c.delete_sent ? (taken_late ? 2 : 1) : 0);
    EXPECT_EQ(dispatcher_.freed().size(), freed_before + (c.cleaned_up ? 1 : 0));
    relay_.behave();
  }
}

// A listener with nothing to do waits: none of its threads wakes up on a tick
// of its own (a stop, a connection or a deadline is what wakes one).
TEST_F(WakeupLifecycle, IdleListenerDoesNotWakeUp) {
  const fs::path dir = slot_dir();
  Child& tolvo = start({"--all", "--url", self_url(), "--dispatcher-url", ""}, dir);
  ASSERT_TRUE(tolvo.wait_ready()) << tolvo.err();
  // A tick of 100 ms on any thread would show as 15.
  EXPECT_LE(e2e::idle_wake_ups(tolvo.pid()), 3);
  tolvo.signal(SIGTERM);
  EXPECT_EQ(tolvo.wait_exit(), 0) << tolvo.err();
}

TEST_F(WakeupLifecycle, RegistersExactlyWhatTheFlagsSay) {
  struct Case {
    std::vector<std::string> args;
    std::string url;     // --url
    bool secret;         // the path is /wakeup: the secret goes after it
    std::string fields;  // the registration before its url
  };
  const int port = free_port();
  const std::string odd_url = "http://127.0.0.1:" + std::to_string(port) + "/wake%20up?x=1&y=<2>";
  const std::vector<Case> cases = {
      // --all with an issue watches only that issue.
      {{"--all", "--issue", "5"}, "http://127.0.0.1:9/wakeup", true, R"({"repo":"quarnell/tolvo","issue":5,)"},
      {{"--branch", "feat/x", "--repo", "owner/name"}, "http://127.0.0.1:9/wakeup", true,
       R"({"repo":"owner/name","branch":"feat/x",)"},
      // Any other URL is taken verbatim, whatever it holds, with a warning.
      {{"--all"}, odd_url, false, R"({"repo":"quarnell/tolvo",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> args = c.args;
    // Outside any slot and without --slot: no slot to free at exit.
    const std::vector<std::string> more{"--url", c.url, "--port", "0", "--dispatcher-url", dispatcher_.url()};
    args.insert(args.end(), more.begin(), more.end());
    const std::size_t before = relay_.requests().size();
    Child& tolvo = start(args, base_);
    const int listener_port = tolvo.wait_ready();
    ASSERT_GT(listener_port, 0) << tolvo.err();
    const std::string made = secret("wakeup-secret-port-" + std::to_string(listener_port));
    const std::string registered = c.secret ? c.url + "/" + made : c.url;
    const std::string body =
        c.fields + R"("url":")" +
        (c.secret ? registered
                  : "http://127.0.0.1:" + std::to_string(port) + R"(/wake%20up?x=1\u0026y=\u003c2\u003e)") +
        "\"}";
    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), before + (c.secret ? 2 : 1));
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().body, body);
    EXPECT_THAT(tolvo.err(), HasSubstr("registered: relay=" + relay_.base_url() + " repo=" +
                                       (c.args[0] == "--branch" ? "owner/name" : "quarnell/tolvo") +
                                       " url=" + (c.secret ? c.url + "/***" : c.url) + "\n"));
    EXPECT_EQ(tolvo.err().find("has a path other than /wakeup") == std::string::npos, c.secret) << tolvo.err();
    tolvo.signal(SIGTERM);
    EXPECT_EQ(tolvo.wait_exit(), 0);
    EXPECT_THAT(tolvo.err(), HasSubstr("shutting down...\nderegistered\n"));
    EXPECT_THAT(tolvo.err(), Not(HasSubstr("notified dispatcher")));
    EXPECT_EQ(tolvo.err().find(made), std::string::npos);
    EXPECT_EQ(relay_.requests().back().method, "DELETE");
    EXPECT_EQ(relay_.requests().back().body, body);
  }
  EXPECT_THAT(dispatcher_.freed(), IsEmpty());
}

// A relay that is down or refuses at start is asked again, with a growing
// wait, while the listener serves; once it answers, the listener is
// registered as usual.
TEST_F(WakeupLifecycle, RelayDownAtStartIsAskedAgainWhileServing) {
  HttpServer closed;
  ASSERT_TRUE(closed.listen("127.0.0.1", 0));
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.port());
  closed.close();
  relay_.respond_with(503, "maintenance");
  struct Case {
    std::string relay;
    std::string failure;
  };
  const Case cases[] = {
      {down, "warning: registering with relay: Post \"" + down + "/register\": dial tcp " + down.substr(7) +
                 ": connect: connection refused (retrying in 1s)\n"},
      {relay_.base_url(), "warning: registering with relay: relay returned HTTP 503: maintenance (retrying in 1s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay);
    const fs::path dir = slot_dir();
    Child& tolvo = start({"--all", "--url", self_url(), "--dispatcher-url", dispatcher_.url(), "--relay", c.relay},
                         dir);
    ASSERT_TRUE(tolvo.wait_ready()) << tolvo.err();
    EXPECT_THAT(tolvo.err(), HasSubstr(c.failure));
    // Serving meanwhile: the local dispatcher can reach the slot.
    auto posted = HttpClient(std::chrono::seconds(5)).post_json(self_url(), R"({"event":"push"})");
    ASSERT_TRUE(posted) << posted.error().message();
    EXPECT_EQ(posted->status, 200);
    if (c.relay == relay_.base_url()) {
      relay_.behave();
      ASSERT_TRUE(e2e::eventually([&] { return tolvo.err().find("registered: relay=") != std::string::npos; }))
          << tolvo.err();
      EXPECT_EQ(relay_.registrations().size(), 1u);
    }
    tolvo.signal(SIGTERM);
    EXPECT_EQ(tolvo.wait_exit(), 0) << tolvo.err();
  }
  EXPECT_TRUE(relay_.registrations().empty());
}

// A port in use or out of range ends the run before anything reaches the
// relay. Only the port in use may pass with a restart; the other is a
// configuration error (exit status 78).
TEST_F(WakeupLifecycle, BadStartsFailBeforeAnythingIsRegistered) {
  const fs::path dir = slot_dir();
  int busy = e2e::listening_socket(port_);
  ASSERT_GE(busy, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--all", "--url", self_url()}, 1,
       "Error: listen tcp 0.0.0.0:" + std::to_string(port_) + ": bind: address already in use\n"},
      {{"--all", "--port", "99999"}, 78, "Error: listen tcp: address 0.0.0.0:99999: invalid port\n"},
  };
  for (const Case& c : cases) {
    Child& tolvo = start(c.args, dir);
    EXPECT_EQ(tolvo.wait_exit(), c.status) << tolvo.err();
    EXPECT_THAT(tolvo.err(), HasSubstr(c.error));
    EXPECT_THAT(tolvo.err(), Not(HasSubstr("registered")));
  }
  ::close(busy);
  EXPECT_THAT(relay_.requests(), IsEmpty());
  EXPECT_THAT(dispatcher_.freed(), IsEmpty());
}

}  // namespace
}  // namespace tolvo
