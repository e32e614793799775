// `tolvo agent wakeup` from registration to a clean stop: the real binary in a
// slot worktree, the relay stand-in and a recording dispatcher on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/relay.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binds 0.0.0.0:port (0: the kernel's choice) and listens; -1 on failure.
int bound_socket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int free_port() {
  int fd = bound_socket(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// One `tolvo` process with its standard output and error in files.
class Tolvo {
 public:
  Tolvo(std::vector<std::string> argv, const fs::path& cwd, const fs::path& scratch,
        const std::vector<std::string>& env_extra)
      : err_(scratch / ("stderr-" + std::to_string(next_id_++))) {
    argv.insert(argv.begin(), TOLVO_BINARY);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("PWD=") || entry.starts_with("HOME=") ||
          entry.starts_with("TOLVO_CREDENTIALS_PATH=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    const std::string dir = cwd.string(), err = err_.string(), out = err + ".out";

    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || n < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv_c[0], argv_c.data(), env_c.data());
      ::_exit(127);
    }
  }

  ~Tolvo() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string err() const { return slurp(err_); }

  // True once the listener says it is ready; false when the process ended first.
  bool wait_ready() {
    eventually([&] { return err().find("wakeup listener ready on :") != std::string::npos || ended(); });
    return err().find("wakeup listener ready on :") != std::string::npos && !ended();
  }

  void signal(int signo) { ::kill(pid_, signo); }

  // Exit status, or 128 + signal.
  int wait_exit() {
    if (!exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      record(status);
    }
    return status_;
  }

 private:
  bool ended() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    record(status);
    return true;
  }
  void record(int status) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Each process its own file, so nothing of an earlier one is read.
  static inline int next_id_ = 0;
  fs::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// The dispatcher's side of a slot's exit: records each POST /slot/free body.
class RecordingDispatcher {
 public:
  RecordingDispatcher() {
    server_.handle("/slot/free", [this](const HttpRequest& request) {
      std::lock_guard lock(mu_);
      freed_.push_back(request.method + " " + request.body);
      return HttpResponse::json(200, R"({"ok":true})");
    });
    EXPECT_TRUE(server_.listen("127.0.0.1", 0));
    serving_ = std::thread([this] { (void)server_.serve(); });
  }
  ~RecordingDispatcher() {
    server_.close();
    serving_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> freed() const {
    std::lock_guard lock(mu_);
    return freed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> freed_;
  HttpServer server_;
  std::thread serving_;
};

class WakeupLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    base_ = fs::canonical(fs::temp_directory_path()) /
            ("wakeup-life-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(base_);
    ASSERT_TRUE(relay_.start());
  }

  void TearDown() override {
    process_.reset();
    relay_.stop();
    for (const auto& path : cleanup_) fs::remove(path);
    fs::remove_all(base_);
  }

  // tolvo-slot-N whose port N + 19998 is free now; sets slot_ and port_.
  fs::path slot_dir() {
    port_ = free_port();
    slot_ = "tolvo-slot-" + std::to_string(port_ - 19998);
    cleanup_.push_back("/tmp/wakeup-" + slot_ + ".log");
    fs::path dir = base_ / slot_ / "src";
    fs::create_directories(dir);
    return dir;
  }

  std::string self_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup"; }

  // `agent wakeup` against the relay stand-in; the credentials store is a
  // missing file, so no chat bridge reaches beyond loopback.
  Tolvo& start(std::vector<std::string> args, const fs::path& cwd) {
    std::vector<std::string> full{"agent", "wakeup", "--relay", relay_.base_url()};
    full.insert(full.end(), args.begin(), args.end());
    process_.reset();
    process_ = std::make_unique<Tolvo>(
        full, cwd, base_,
        std::vector<std::string>{"HOME=" + base_.string(),
                                 "TOLVO_CREDENTIALS_PATH=" + (base_ / "none.json").string()});
    return *process_;
  }

  fs::path base_;
  fakes::FakeRelay relay_;
  RecordingDispatcher dispatcher_;
  std::unique_ptr<Tolvo> process_;
  std::vector<std::string> cleanup_;
  std::string slot_;
  int port_ = 0;
};

TEST_F(WakeupLifecycle, SignalStopsServingThenDeregistersThenFreesTheSlot) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    const fs::path dir = slot_dir();
    const std::size_t before = relay_.requests().size();
    Tolvo& tolvo = start({"--all", "--url", self_url(), "--dispatcher-url", dispatcher_.url()}, dir);
    ASSERT_TRUE(tolvo.wait_ready()) << tolvo.err();
    tolvo.signal(signo);
    EXPECT_EQ(tolvo.wait_exit(), 0);

    const std::string registration = R"({"repo":"quarnell/tolvo","url":")" + self_url() + R"("})";
    EXPECT_EQ(tolvo.err(), "logging to /tmp/wakeup-" + slot_ + ".log\n" +
                               "registered: relay=" + relay_.base_url() + " repo=quarnell/tolvo url=" +
                               self_url() + "\n" + "wakeup listener ready on :" + std::to_string(port_) +
                               "\n" + "shutting down...\n" + "deregistered\n" +
                               "notified dispatcher: slot=" + slot_ + " free\n");
    std::vector<std::string> calls;
    const auto requests = relay_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      calls.push_back(requests[i].method + " " + requests[i].path + " " + requests[i].body);
    }
    EXPECT_THAT(calls, ElementsAre("POST /register " + registration, "DELETE /register " + registration));
    EXPECT_THAT(relay_.registrations(), IsEmpty());
    EXPECT_EQ(dispatcher_.freed().back(), R"(POST {"slot":")" + slot_ + R"("})");
    // The server is gone with the process.
    EXPECT_FALSE(HttpClient(std::chrono::seconds(5)).get(self_url()));
  }
  EXPECT_EQ(dispatcher_.freed().size(), 2u);
}

TEST_F(WakeupLifecycle, RegistersExactlyWhatTheFlagsSay) {
  struct Case {
    std::vector<std::string> args;
    std::string url;  // as registered
    std::string body;
  };
  const int port = free_port();
  const std::string odd_url = "http://127.0.0.1:" + std::to_string(port) + "/wake%20up?x=1&y=<2>";
  const std::vector<Case> cases = {
      // --all with an issue watches only that issue.
      {{"--all", "--issue", "5"}, "http://127.0.0.1:9/wakeup",
       R"({"repo":"quarnell/tolvo","issue":5,"url":"http://127.0.0.1:9/wakeup"})"},
      {{"--branch", "feat/x", "--repo", "owner/name"}, "http://127.0.0.1:9/wakeup",
       R"({"repo":"owner/name","branch":"feat/x","url":"http://127.0.0.1:9/wakeup"})"},
      // Taken verbatim, whatever it holds.
      {{"--all"}, odd_url,
       R"({"repo":"quarnell/tolvo","url":"http://127.0.0.1:)" + std::to_string(port) +
           R"(/wake%20up?x=1\u0026y=\u003c2\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> args = c.args;
    // Outside any slot and without --slot: no slot to free at exit.
    const std::vector<std::string> more{"--url", c.url, "--port", std::to_string(free_port()),
                                        "--dispatcher-url", dispatcher_.url()};
    args.insert(args.end(), more.begin(), more.end());
    const std::size_t before = relay_.requests().size();
    Tolvo& tolvo = start(args, base_);
    ASSERT_TRUE(tolvo.wait_ready()) << tolvo.err();
    const auto requests = relay_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().body, c.body);
    EXPECT_THAT(tolvo.err(), HasSubstr("registered: relay=" + relay_.base_url() + " repo=" +
                                       (c.args[0] == "--branch" ? "owner/name" : "quarnell/tolvo") +
                                       " url=" + c.url + "\n"));
    tolvo.signal(SIGTERM);
    EXPECT_EQ(tolvo.wait_exit(), 0);
    EXPECT_THAT(tolvo.err(), HasSubstr("shutting down...\nderegistered\n"));
    EXPECT_THAT(tolvo.err(), Not(HasSubstr("notified dispatcher")));
    EXPECT_EQ(relay_.requests().back().method, "DELETE");
    EXPECT_EQ(relay_.requests().back().body, c.body);
  }
  EXPECT_THAT(dispatcher_.freed(), IsEmpty());
}

TEST_F(WakeupLifecycle, RelayDownAtStartLeavesOnlyTheLogFile) {
  const fs::path dir = slot_dir();
  const std::string down = relay_.base_url();
  relay_.stop();
  Tolvo& tolvo = start({"--all", "--url", self_url(), "--dispatcher-url", dispatcher_.url()}, dir);
  EXPECT_EQ(tolvo.wait_exit(), 1);
  const std::string log = "/tmp/wakeup-" + slot_ + ".log";
  EXPECT_THAT(tolvo.err(), ::testing::StartsWith("logging to " + log + "\nError: registering with relay: "));
  EXPECT_THAT(tolvo.err(), HasSubstr(down + "/register"));
  EXPECT_THAT(tolvo.err(), Not(HasSubstr("ready")));
  EXPECT_TRUE(fs::exists(log));
  // Nothing listens on the slot's port.
  int fd = bound_socket(port_);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_THAT(dispatcher_.freed(), IsEmpty());
}

TEST_F(WakeupLifecycle, RelayRefusalAtStartIsTheError) {
  relay_.respond_with(503, "maintenance");
  Tolvo& tolvo = start({"--issue", "3", "--url", "http://127.0.0.1:9/wakeup", "--port",
                        std::to_string(free_port()), "--slot", "s9", "--log-file", ""},
                       base_);
  EXPECT_EQ(tolvo.wait_exit(), 1);
  EXPECT_THAT(tolvo.err(),
              ::testing::StartsWith("Error: registering with relay: relay returned HTTP 503: maintenance\n"));
}

TEST_F(WakeupLifecycle, PortInUseFailsAfterRegisteringAndKeepsTheRegistration) {
  const fs::path dir = slot_dir();
  int busy = bound_socket(port_);
  ASSERT_GE(busy, 0);
  Tolvo& tolvo = start({"--all", "--url", self_url(), "--dispatcher-url", dispatcher_.url()}, dir);
  EXPECT_EQ(tolvo.wait_exit(), 1);
  ::close(busy);
  EXPECT_THAT(tolvo.err(), HasSubstr("registered: relay="));
  EXPECT_THAT(tolvo.err(), HasSubstr("Error: listen tcp 0.0.0.0:" + std::to_string(port_) +
                                     ": bind: address already in use\n"));
  EXPECT_THAT(tolvo.err(), Not(HasSubstr("deregistered")));
  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.requests()[0].method, "POST");
  EXPECT_EQ(relay_.registrations().size(), 1u);
  EXPECT_THAT(dispatcher_.freed(), IsEmpty());
}

}  // namespace
}  // namespace tolvo
