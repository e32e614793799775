// Which callers `dispatcher run` and `agent wakeup` answer, with the built
// binary: no request a browser sends (an Origin header, a Host that names a
// site) on any route, and the control routes only for this machine's
// addresses and the networks named with --trust-network, and of this
// machine's accounts only the services' own (root here; a client run as
// nobody stands for the others).
//
// The network tests run in a network namespace of their own that stands for
// "this machine": its loopback and one end of a veth pair, whose other end
// is in a second namespace that stands for a neighbour. Nothing leaves the
// pair, and the services' 0.0.0.0 listeners are not reachable from the
// real network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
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

sockaddr_in address_of(const std::string& ip, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  return to;
}

// Sends `request` to `to` and hands what comes back to `take` until the
// connection ends; system calls alone, so a forked child may run it.
template <class Take>
void send_and_read(const sockaddr_in& to, std::string_view request, Take take) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) take(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

Answer answer_of(const std::string& text) {
  Answer answer;
  if (text.size() < 12 || !text.starts_with("HTTP/1.")) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  const auto blank = text.find("\r\n\r\n");
  if (blank != std::string::npos) answer.body = text.substr(blank + 4);
  return answer;
}

// One request as given (no header added), read to the end of the connection.
Answer exchange(const std::string& ip, int port, const std::string& request) {
  std::string text;
  send_and_read(address_of(ip, port), request,
                [&](const char* bytes, std::size_t size) { text.append(bytes, size); });
  return answer_of(text);
}

// Another account of this machine.
constexpr uid_t nobody = 65534;

// `exchange` from a child process that runs as nobody, in the calling
// thread's network namespace; needs root.
Answer exchange_as_nobody(const std::string& ip, int port, const std::string& request) {
  const sockaddr_in to = address_of(ip, port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The test has other threads: system calls alone from here.
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    send_and_read(to, request, [&](const char* bytes, std::size_t size) {
      while (size > 0) {
        const ssize_t n = ::write(pipe_fds[1], bytes, size);
        if (n <= 0) ::_exit(3);
        bytes += n;
        size -= static_cast<std::size_t>(n);
      }
    });
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client as nobody failed: " << status;
  return answer_of(text);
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
  std::string dispatcher_err() const { return dispatcher_ ? dispatcher_->err() : ""; }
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
  int other_account = 0;  // the status another account of this machine gets
};

// Every route of both services.
const Route every_route[] = {
    {"dispatcher", "POST", "/wakeup", R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":1,"comment":"hello"})", 200},
    {"dispatcher", "POST", "/slot/free", R"({"slot":"tolvo-slot-1"})", 403},
    {"dispatcher", "POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":7})", 403},
    {"dispatcher", "POST", "/broadcast", R"({"note":"hi"})", 403},
    {"dispatcher", "GET", "/slots", "", 403},
    {"dispatcher", "GET", "/queue", "", 403},
    {"dispatcher", "GET", "/status", "", 403},
    {"dispatcher", "GET", "/healthz", "", 200},
    {"listener", "POST", "/wakeup", R"({"event":"dispatch","comment":"x"})", 403},
    {"listener", "GET", "/pending", "", 403},
    {"listener", "GET", "/healthz", "", 200},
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

// Another account may post events to the plain /wakeup, taken as a
// stranger's at the secret one, and ask /healthz; the rest is refused and
// changes nothing. The services' own account is answered everywhere.
TEST_F(CallerTrustE2E, OtherAccountsOfThisMachinePostOnlyEventsAndChangeNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Services services(base_);
  ASSERT_TRUE(services.up()) << services.failure();
  const int listener = services.listener_port();
  const int dispatcher = services.dispatcher_port();
  const std::string queued = R"({"event":"dispatch","comment":"queued"})";
  ASSERT_EQ(exchange("127.0.0.1", listener, request("POST", "/wakeup", "127.0.0.1", "", queued)).status, 200);

  for (const auto& route : every_route) {
    const std::string text = request(route.method, route.path, "127.0.0.1", "", route.body);
    const Answer answer = exchange_as_nobody("127.0.0.1", port_of(services, route), text);
    EXPECT_EQ(answer.status, route.other_account) << route.service << " " << route.path;
    if (route.other_account == 403) {
      EXPECT_EQ(answer.body.find("queued"), std::string::npos) << route.path;
    }
  }
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"event":"push","ref":"main"})", 200},
      {R"({"event":"Stop","repo":"r"})", 403},
      {R"({"EVENT":"broadcast"})", 403},
      {R"({"event":"push","Event":"dispatch"})", 400},
      {"WAKEUP {\"event\":\"dispatch\"}", 400},
      {"{}\nWAKEUP {\"event\":\"dispatch\"}", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange_as_nobody("127.0.0.1", listener, request("POST", "/wakeup", "127.0.0.1", "", c.body)).status,
              c.status)
        << c.body;
  }
  // A chat request starts work: the operator's word only.
  const std::string chat = R"({"event":"matrix_message","user":"@bob:example.invalid","comment":"go",)"
                           R"("matrix_room_id":"!r:example.invalid","matrix_source":true})";
  const std::string refused_chat = "is neither the service's own account on this machine nor in a trusted network";
  EXPECT_EQ(exchange_as_nobody("127.0.0.1", dispatcher, request("POST", "/wakeup", "127.0.0.1", "", chat)).status, 200);
  EXPECT_TRUE(e2e::eventually([&] { return services.dispatcher_err().find(refused_chat) != std::string::npos; }))
      << services.dispatcher_err();

  // Only the ordinary event was written and queued; the queue was kept.
  EXPECT_EQ(e2e::slurp(base_ / "wakeup.log"), "WAKEUP " + queued + "\nWAKEUP {\"event\":\"push\",\"ref\":\"main\"}\n");
  EXPECT_EQ(exchange("127.0.0.1", listener, request("GET", "/pending", "127.0.0.1")).body,
            "[" + queued + R"(,{"event":"push","ref":"main"}])" + "\n");
  const Answer slots = exchange("127.0.0.1", dispatcher, request("GET", "/slots", "127.0.0.1"));
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(slots.body.find("opened_pr"), std::string::npos) << slots.body;
  EXPECT_TRUE(services.slot().messages().empty());

  for (const auto& route : every_route) {
    EXPECT_EQ(exchange("127.0.0.1", port_of(services, route),
                       request(route.method, route.path, "127.0.0.1", "", route.body))
                  .status,
              200)
        << route.service << " " << route.path;
  }
  EXPECT_EQ(services.slot().messages().size(), 1u);  // the broadcast
  // The operator's chat request passes on to the allow list (which names
  // nobody here).
  EXPECT_EQ(exchange("127.0.0.1", dispatcher, request("POST", "/wakeup", "127.0.0.1", "", chat)).status, 200);
  const std::string log = services.dispatcher_err();
  EXPECT_NE(log.find("refusing matrix_message from \"@bob:example.invalid\": sender not allowed"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(refused_chat), log.rfind(refused_chat)) << log;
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
    {"dispatcher", "POST", "/wakeup", R"({"event":"push","repo":"quarnell/tolvo"})", 200},
    {"listener", "POST", "/wakeup", R"({"event":"push"})", 200},
    {"dispatcher", "POST", "/slot/free", R"({"slot":"tolvo-slot-1"})", 403},
    {"dispatcher", "POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":7})", 403},
    {"dispatcher", "POST", "/broadcast", R"({"note":"hi"})", 403},
    {"dispatcher", "GET", "/slots", "", 403},
    {"dispatcher", "GET", "/queue", "", 403},
    {"dispatcher", "GET", "/status", "", 403},
    {"listener", "GET", "/pending", "", 403},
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
    // This machine's address, another of its accounts.
    EXPECT_EQ(exchange_as_nobody(here, port, text).status, route.other_account) << route.service << " " << route.path;
  }
  // The broadcasts refused to the neighbour and to nobody never reached the slot.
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
// could be read two ways. This machine's own account may say it there too;
// its other accounts are strangers there.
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
    EXPECT_EQ(exchange_as_nobody(here, port, text).status, c.far) << c.service << " " << c.body;
  }
  const Answer pending = exchange("127.0.0.1", services.listener_port(), request("GET", "/pending", "127.0.0.1"));
  EXPECT_EQ(pending.body,
            R"([{"event":"issue_comment","issue":4},{"event":"issue_comment","issue":4},)"
            R"({"event":"issue_comment","issue":4},)"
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
  const std::string text = request("POST", services.listener_door(), here, "", R"({"event":"dispatch"})");
  EXPECT_EQ(from_neighbour(services.listener_port(), text).status, 200);
  // The network holds this machine's own address, which stays this machine's.
  EXPECT_EQ(exchange_as_nobody(here, services.listener_port(), text).status, 403);
}

TEST_F(CallerNetworkE2E, ATrustedNetworkReachesTheControlRoutes) {
  Services& services = start({"10.200.0.0/30", "fd00:10:200::/64"});
  if (HasFatalFailure() || !services.up()) return;
  for (const auto& route : local_routes) {
    const int port = port_of(services, route);
    const std::string text = request(route.method, route.path, here, "", route.body);
    EXPECT_EQ(from_neighbour(port, text).status, 200) << route.service << " " << route.path;
    EXPECT_EQ(exchange_as_nobody(here, port, text).status, route.other_account) << route.service << " " << route.path;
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
