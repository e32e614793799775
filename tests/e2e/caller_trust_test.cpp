// Which callers `dispatcher run` and `agent wakeup` answer, with the built
// binary: no request a browser sends (an Origin header, a Host that names a
// site) on any route, and the control routes only for this machine's
// addresses and the networks named with --trust-network.
//
// The network tests run in a network namespace of their own that stands for
// "this machine": its loopback and one end of a veth pair, whose other end
// is in a second namespace that stands for a neighbour. Nothing leaves the
// pair, and the services' 0.0.0.0 listeners are not reachable from the
// real network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/relay.hpp"
#include "fakes/slot.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Child;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

// One request as given (no header added), read to the end of the connection.
Answer exchange(const std::string& ip, int port, const std::string& request) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  std::string text;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() < 12 || !text.starts_with("HTTP/1.")) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  const auto blank = text.find("\r\n\r\n");
  if (blank != std::string::npos) answer.body = text.substr(blank + 4);
  return answer;
}

// A request with the usual head: Host as given (none when empty), the extra
// lines, and Connection: close.
std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& extra = "", const std::string& body = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\n";
  if (!host.empty()) text += "Host: " + host + "\r\n";
  text += extra;
  if (!body.empty()) {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "Connection: close\r\n\r\n" + body;
  return text;
}

// The two services as the built binary, with the relay stand-in; started
// from the calling thread, so in its network namespace.
class Services {
 public:
  // `listener_url`: the listener's --url (empty: one on the relay stand-in).
  explicit Services(const fs::path& base, std::vector<std::string> trust = {},
                    std::string listener_url = "")
      : base_(base) {
    if (!relay_.start()) return;
    std::vector<std::string> dispatcher_args = {
        TOLVO_BINARY, "dispatcher", "run", "--relay", relay_.base_url(), "--forgejo-url",
        "http://127.0.0.1:1", "--forgejo-token", "ftok-trust-secret", "--port", "0",
        "--state-file", (base / "state.json").string(), "--slot",
        "tolvo-slot-1=" + slot_.url()};
    std::vector<std::string> listener_args = {
        TOLVO_BINARY, "agent", "wakeup", "--relay", relay_.base_url(), "--url",
        listener_url.empty() ? "http://127.0.0.1:9/wakeup" : listener_url, "--dispatcher-url", "", "--all", "--slot", "tolvo-slot-1",
        "--port", "0", "--log-file", (base / "wakeup.log").string()};
    for (const auto& network : trust) {
      for (auto* args : {&dispatcher_args, &listener_args}) {
        args->push_back("--trust-network");
        args->push_back(network);
      }
    }
    dispatcher_ = std::make_unique<Child>(options(std::move(dispatcher_args)));
    listener_ = std::make_unique<Child>(options(std::move(listener_args)));
    listener_port_ = listener_->wait_ready();
    dispatcher_port_ = dispatcher_->wait_ready(e2e::dispatcher_ready_line);
    up_ = listener_port_ > 0 && dispatcher_port_ > 0;
  }

  bool up() const { return up_; }
  std::string failure() const {
    return "dispatcher:\n" + (dispatcher_ ? dispatcher_->err() : "") + "\nlistener:\n" +
           (listener_ ? listener_->err() : "");
  }
  int dispatcher_port() const { return dispatcher_port_; }
  int listener_port() const { return listener_port_; }
  // The paths the relay is given.
  std::string dispatcher_door() const {
    return "/wakeup/" + e2e::slurp(base_ / ".config/tolvo" / ("wakeup-secret-dispatcher-" + std::to_string(dispatcher_port_)));
  }
  std::string listener_door() const { return "/wakeup/" + e2e::slurp(base_ / ".config/tolvo/wakeup-secret-tolvo-slot-1"); }
  fakes::FakeSlot& slot() { return slot_; }

 private:
  e2e::ChildOptions options(std::vector<std::string> argv) const {
    return {.argv = std::move(argv),
            .output_dir = base_,
            .env = {"HOME=" + base_.string(), "TOLVO_CREDENTIALS_PATH=" + (base_ / "none.json").string()},
            .env_drop = {"FORGEJO_TOKEN=", "MATRIX_TOKEN=", "MATRIX_BOT_TOKEN=", "MATRIX_SYNC_TOKEN="}};
  }

  fs::path base_;
  fakes::FakeRelay relay_;
  fakes::FakeSlot slot_{"tolvo-slot-1"};
  int dispatcher_port_ = 0;
  int listener_port_ = 0;
  std::unique_ptr<Child> dispatcher_;
  std::unique_ptr<Child> listener_;
  bool up_ = false;
};

struct Route {
  const char* service;  // "dispatcher" or "listener"
  const char* method;
  const char* path;
  const char* body;
};

// Every route of both services.
const Route every_route[] = {
    {"dispatcher", "POST", "/wakeup", R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":1,"comment":"hello"})"},
    {"dispatcher", "POST", "/slot/free", R"({"slot":"tolvo-slot-1"})"},
    {"dispatcher", "POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":7})"},
    {"dispatcher", "POST", "/broadcast", R"({"note":"hi"})"},
    {"dispatcher", "GET", "/slots", ""},
    {"dispatcher", "GET", "/queue", ""},
    {"dispatcher", "GET", "/healthz", ""},
    {"listener", "POST", "/wakeup", R"({"event":"dispatch","comment":"x"})"},
    {"listener", "GET", "/pending", ""},
    {"listener", "GET", "/healthz", ""},
};

class CallerTrustE2E : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(base_.empty()); }

  int port_of(const Services& services, const Route& route) const {
    return std::string_view(route.service) == "dispatcher" ? services.dispatcher_port()
                                                            : services.listener_port();
  }

  e2e::TempDir scratch_{"tolvo-trust"};
  const fs::path base_ = scratch_.path();
};

TEST_F(CallerTrustE2E, BrowserRequestsAreRefusedOnEveryRouteAndChangeNothing) {
  Services services(base_);
  ASSERT_TRUE(services.up()) << services.failure();

  struct Case {
    std::string name;
    std::string host;  // empty: no Host line
    std::string extra;
    std::string refusal;
  };
  const std::string origin = "forbidden: requests with an Origin header are not answered\n";
  const std::string named = "forbidden: Host must be an IP address or localhost\n";
  const std::vector<Case> cases = {
      {"same-origin page", "127.0.0.1:PORT", "Origin: http://127.0.0.1:PORT\r\n", origin},
      {"sandboxed page", "127.0.0.1", "Origin: null\r\n", origin},
      {"cross-site form", "localhost:PORT", "Origin: https://evil.example\r\n", origin},
      {"rebound name", "rebound.evil.example:PORT", "", named},
      {"rebound name without port", "rebound.evil.example", "", named},
      {"localhost lookalike", "localhost.evil.example:PORT", "", named},
      {"machine name", "workstation:PORT", "", named},
      {"no Host", "", "", "forbidden: no Host header\n"},
      {"two Hosts", "127.0.0.1", "Host: evil.example\r\n", "forbidden: more than one Host header\n"},
      {"cross-site link or image", "127.0.0.1:PORT", "Sec-Fetch-Site: cross-site\r\n",
       "forbidden: cross-site requests are not answered\n"},
  };
  for (const auto& route : every_route) {
    const int port = port_of(services, route);
    for (auto c : cases) {
      for (auto* text : {&c.host, &c.extra}) {
        if (auto at = text->find("PORT"); at != std::string::npos) text->replace(at, 4, std::to_string(port));
      }
      const Answer answer =
          exchange("127.0.0.1", port, request(route.method, route.path, c.host, c.extra, route.body));
      EXPECT_EQ(answer.status, 403) << route.service << " " << route.path << ": " << c.name;
      EXPECT_EQ(answer.body, c.refusal) << route.service << " " << route.path << ": " << c.name;
    }
  }

  // Nothing refused reached a handler: no event queued, no slot sent to.
  const Answer pending =
      exchange("127.0.0.1", services.listener_port(), request("GET", "/pending", "127.0.0.1"));
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "[]\n");
  const Answer queue =
      exchange("127.0.0.1", services.dispatcher_port(), request("GET", "/queue", "127.0.0.1"));
  EXPECT_EQ(queue.body, "[]\n");
  EXPECT_TRUE(services.slot().messages().empty());
}

TEST_F(CallerTrustE2E, AddressLiteralsAndLocalhostAreAnswered) {
  Services services(base_);
  ASSERT_TRUE(services.up()) << services.failure();
  const std::vector<std::string> hosts = {"127.0.0.1",  "127.0.0.1:PORT", "localhost", "LOCALHOST:PORT",
                                          "[::1]:PORT", "192.0.2.7:PORT", "[::1]"};
  for (const Route& route : {Route{"dispatcher", "GET", "/slots", ""}, Route{"dispatcher", "GET", "/healthz", ""},
                             Route{"listener", "GET", "/pending", ""}, Route{"listener", "GET", "/healthz", ""}}) {
    const int port = port_of(services, route);
    for (std::string host : hosts) {
      if (auto at = host.find("PORT"); at != std::string::npos) host.replace(at, 4, std::to_string(port));
      EXPECT_EQ(exchange("127.0.0.1", port, request(route.method, route.path, host)).status, 200)
          << route.service << " " << route.path << " Host: " << host;
    }
    // HTTP/1.0 with a Host, as some probes send it.
    EXPECT_EQ(exchange("127.0.0.1", port,
                       std::string(route.method) + " " + route.path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                  .status,
              200)
        << route.path;
  }
}

TEST_F(CallerTrustE2E, TheNameInTheListenersOwnUrlIsAnswered) {
  // The relay posts to the registered URL, so it sends that URL's name.
  Services services(base_, {}, "http://Workstation.invalid:19999/wakeup");
  ASSERT_TRUE(services.up()) << services.failure();
  const int port = services.listener_port();
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {{"workstation.invalid:19999", 200},
                                   {"WORKSTATION.INVALID", 200},
                                   {"other.invalid:19999", 403},
                                   {"workstation.invalid.evil.example", 403}};
  for (const auto& c : cases) {
    EXPECT_EQ(exchange("127.0.0.1", port, request("POST", "/wakeup", c.host, "", R"({"event":"x"})")).status,
              c.status)
        << c.host;
  }
  // The dispatcher registers its address, never a name.
  EXPECT_EQ(exchange("127.0.0.1", services.dispatcher_port(), request("GET", "/healthz", "workstation.invalid"))
                .status,
            403);
}

TEST_F(CallerTrustE2E, ABadTrustNetworkStopsStartUp) {
  const std::vector<std::vector<std::string>> commands = {
      {TOLVO_BINARY, "dispatcher", "run", "--relay", "http://127.0.0.1:1", "--slot", "s=http://127.0.0.1:1",
       "--forgejo-token", "t", "--state-file", "", "--trust-network", "10.0.0.0/8", "--trust-network",
       "10.0.0.0/33"},
      {TOLVO_BINARY, "agent", "wakeup", "--relay", "http://127.0.0.1:1", "--all", "--slot", "s",
       "--port", "0", "--log-file", (base_ / "w.log").string(), "--trust-network", "10.0.0.0/33"},
  };
  const std::string message = "invalid --trust-network \"10.0.0.0/33\": prefix length must be a number from 0 to 32";
  for (const auto& argv : commands) {
    const auto run = Child({.argv = argv,
                            .output_dir = base_,
                            .env = {"HOME=" + base_.string(),
                                    "TOLVO_CREDENTIALS_PATH=" + (base_ / "none.json").string()}})
                         .outcome();
    EXPECT_EQ(run.status, 78) << argv[1];
    EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
  }
}

// "This machine" is a fresh network namespace entered by the test's thread
// (children started from it run there too); a neighbour namespace is joined
// to it by a veth pair: 10.200.0.1/30 here, 10.200.0.2/30 there.
class CallerNetworkE2E : public CallerTrustE2E {
 protected:
  static constexpr const char* here = "10.200.0.1";
  static constexpr const char* neighbour = "10.200.0.2";

  void SetUp() override {
    CallerTrustE2E::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (e2e::run({"ip", "-V"}).status != 0) GTEST_SKIP() << "needs the ip command (iproute2)";
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0) << std::strerror(errno);
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a network namespace here: unshare: " << std::strerror(errno);
    }
    entered_ = true;
    static std::atomic<int> count{0};
    peer_ = "tolvo-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    if (e2e::run({"ip", "netns", "add", peer_}).status != 0) {
      peer_.clear();
      GTEST_SKIP() << "cannot make a named network namespace here (ip netns add failed)";
    }
    ip({"link", "set", "lo", "up"});
    ip({"link", "add", "tvh0", "type", "veth", "peer", "name", "tvn0", "netns", peer_});
    ip({"addr", "add", std::string(here) + "/30", "dev", "tvh0"});
    ip({"link", "set", "tvh0", "up"});
    ip({"-n", peer_, "link", "set", "lo", "up"});
    ip({"-n", peer_, "addr", "add", std::string(neighbour) + "/30", "dev", "tvn0"});
    ip({"-n", peer_, "link", "set", "tvn0", "up"});
  }

  void TearDown() override {
    services_.reset();  // before the namespace goes
    if (!peer_.empty()) (void)e2e::run({"ip", "netns", "del", peer_});
    if (entered_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (original_ >= 0) ::close(original_);
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const auto run = e2e::run(args);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // The request sent from the neighbour namespace to this one's veth address.
  Answer from_neighbour(int port, const std::string& text) {
    Answer answer;
    std::string error;
    std::thread caller([&] {
      const int ns = ::open(("/var/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        error = std::strerror(errno);
      } else {
        answer = exchange(here, port, text);
      }
      if (ns >= 0) ::close(ns);
    });
    caller.join();
    EXPECT_EQ(error, "");
    return answer;
  }

  Services& start(std::vector<std::string> trust = {}) {
    services_ = std::make_unique<Services>(base_, std::move(trust));
    EXPECT_TRUE(services_->up()) << services_->failure();
    return *services_;
  }

  int original_ = -1;
  bool entered_ = false;
  std::string peer_;
  std::unique_ptr<Services> services_;
};

const Route local_routes[] = {
    {"dispatcher", "POST", "/wakeup", R"({"event":"push","repo":"quarnell/tolvo"})"},
    {"listener", "POST", "/wakeup", R"({"event":"push"})"},
    {"dispatcher", "POST", "/slot/free", R"({"slot":"tolvo-slot-1"})"},
    {"dispatcher", "POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":7})"},
    {"dispatcher", "POST", "/broadcast", R"({"note":"hi"})"},
    {"dispatcher", "GET", "/slots", ""},
    {"dispatcher", "GET", "/queue", ""},
    {"listener", "GET", "/pending", ""},
};

TEST_F(CallerNetworkE2E, ControlRoutesAnswerThisMachineOnlyAndEventsStayOpen) {
  Services& services = start();
  if (HasFatalFailure() || !services.up()) return;
  for (const auto& route : local_routes) {
    const int port = port_of(services, route);
    const std::string text = request(route.method, route.path, here, "", route.body);
    const Answer far = from_neighbour(port, text);
    EXPECT_EQ(far.status, 403) << route.service << " " << route.path;
    EXPECT_EQ(far.body, "forbidden: this endpoint answers only this machine\n") << route.path;
    EXPECT_EQ(exchange("127.0.0.1", port, text).status, 200) << route.service << " " << route.path;
    EXPECT_EQ(exchange(here, port, text).status, 200) << route.service << " " << route.path;
  }
  // The broadcast refused from the neighbour never reached the slot.
  EXPECT_EQ(services.slot().messages().size(), 2u);

  // Health checks come over the network.
  for (const auto& route : {Route{"dispatcher", "GET", "/healthz", ""}, Route{"listener", "GET", "/healthz", ""}}) {
    const int port = port_of(services, route);
    EXPECT_EQ(from_neighbour(port, request(route.method, route.path, here, "", route.body)).status, 200)
        << route.service << " " << route.path;
  }
}

// Events come over the network to the secret paths the relay is given, but
// from elsewhere nothing only the dispatcher says, and no body whose event
// could be read two ways. This machine may say it there too.
TEST_F(CallerNetworkE2E, TheSecretDoorsTakeEventsFromAnywhereButNoDispatcherWords) {
  Services& services = start();
  if (HasFatalFailure() || !services.up()) return;
  const std::string dispatcher = services.dispatcher_door();
  const std::string listener = services.listener_door();
  ASSERT_EQ(dispatcher.size(), 40u);
  ASSERT_EQ(listener.size(), 40u);
  ASSERT_NE(dispatcher, listener);
  struct Case {
    const char* service;
    std::string path;
    std::string body;
    int far;   // from the neighbour
    int near;  // from this machine's veth address
  };
  const std::vector<Case> cases = {
      {"dispatcher", dispatcher, R"({"event":"push","repo":"quarnell/tolvo"})", 200, 200},
      {"dispatcher", dispatcher, R"({"event":"push","EVENT":"issue_comment"})", 400, 400},
      {"dispatcher", "/wakeup/" + std::string(32, 'A'), R"({"event":"push"})", 404, 404},
      {"listener", listener, R"({"event":"issue_comment","issue":4})", 200, 200},
      {"listener", listener, R"({"event":"dispatch","intent":"x","matrix_room_id":"!r:x"})", 403, 200},
      {"listener", listener, R"({"event":"stop","issue":4})", 403, 200},
      {"listener", listener, R"({"event":"broadcast","message":"m"})", 403, 200},
      {"listener", listener, R"({"event":"push","Event":"dispatch"})", 400, 400},
      {"listener", listener, "WAKEUP {}", 400, 200},
  };
  for (const Case& c : cases) {
    const int port = std::string_view(c.service) == "dispatcher" ? services.dispatcher_port()
                                                                  : services.listener_port();
    const std::string text = request("POST", c.path, here, "", c.body);
    EXPECT_EQ(from_neighbour(port, text).status, c.far) << c.service << " " << c.body;
    EXPECT_EQ(exchange(here, port, text).status, c.near) << c.service << " " << c.body;
  }
  const Answer pending = exchange("127.0.0.1", services.listener_port(), request("GET", "/pending", "127.0.0.1"));
  EXPECT_EQ(pending.body,
            R"([{"event":"issue_comment","issue":4},{"event":"issue_comment","issue":4},)"
            R"({"event":"dispatch","intent":"x","matrix_room_id":"!r:x"},{"event":"stop","issue":4},)"
            R"({"event":"broadcast","message":"m"},"WAKEUP {}"])"
            "\n");
  // The secrets never show in what the services say.
  EXPECT_EQ(services.failure().find(dispatcher.substr(8)), std::string::npos) << services.failure();
  EXPECT_EQ(services.failure().find(listener.substr(8)), std::string::npos) << services.failure();
}

// A trusted network may say at the secret path what this machine may.
TEST_F(CallerNetworkE2E, ATrustedNetworkMayDispatchAtTheSecretDoor) {
  Services& services = start({"10.200.0.0/30"});
  if (HasFatalFailure() || !services.up()) return;
  EXPECT_EQ(from_neighbour(services.listener_port(),
                           request("POST", services.listener_door(), here, "", R"({"event":"dispatch"})"))
                .status,
            200);
}

TEST_F(CallerNetworkE2E, ATrustedNetworkReachesTheControlRoutes) {
  Services& services = start({"10.200.0.0/30", "fd00:10:200::/64"});
  if (HasFatalFailure() || !services.up()) return;
  for (const auto& route : local_routes) {
    const int port = port_of(services, route);
    EXPECT_EQ(from_neighbour(port, request(route.method, route.path, here, "", route.body)).status, 200)
        << route.service << " " << route.path;
  }
}

TEST_F(CallerNetworkE2E, ANetworkThatDoesNotHoldTheCallerAdmitsNothing) {
  Services& services = start({"10.200.0.0/31", "10.0.0.0/16"});
  if (HasFatalFailure() || !services.up()) return;
  for (const auto& route : local_routes) {
    const int port = port_of(services, route);
    EXPECT_EQ(from_neighbour(port, request(route.method, route.path, here, "", route.body)).status, 403)
        << route.service << " " << route.path;
  }
}

}  // namespace
}  // namespace tolvo
