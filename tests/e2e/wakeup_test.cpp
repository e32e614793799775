// `tolvo agent wakeup` run as a user runs it: in a worktree directory, with a
// relay stand-in on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/relay.hpp"
#include "platform/http_client.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port nobody listens on now (the kernel's choice), for flags and for slot
// directories whose port is N + 19998.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Polls `done` until it holds; the limit only keeps a broken build from
// hanging the suite.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// One `tolvo` process with its standard output and error in files.
class Tolvo {
 public:
  Tolvo(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& scratch,
        const std::vector<std::string>& env_extra)
      : out_(scratch / "stdout"), err_(scratch / "stderr") {
    std::vector<std::string> argv{TOLVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("PWD=")) continue;
      env.emplace_back(*e);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    const std::string dir = cwd.string(), out = out_.string(), err = err_.string();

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

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // The port of the "ready" line, or 0 when the process ended first.
  int wait_ready() {
    static const std::regex ready("wakeup listener ready on :([0-9]+)\n");
    std::smatch match;
    std::string text;
    eventually([&] {
      text = err();
      return std::regex_search(text, match, ready) || ended();
    });
    return std::regex_search(text, match, ready) ? std::stoi(match[1]) : 0;
  }

  // Exit status, or 128 + signal.
  int wait_exit() {
    if (!exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  void terminate() {
    if (!exited_) ::kill(pid_, SIGTERM);
    wait_exit();
  }

 private:
  bool ended() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

class WakeupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    base_ = fs::canonical(fs::temp_directory_path()) /
            ("wakeup-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(base_);
    ASSERT_TRUE(relay_.start());
  }

  void TearDown() override {
    process_.reset();
    relay_.stop();
    for (const auto& path : cleanup_) fs::remove(path);
    fs::remove_all(base_);
  }

  // A worktree whose slot port is free: tolvo-slot-N with N + 19998 unused.
  fs::path slot_dir(int* port) {
    *port = free_port();
    fs::path dir = base_ / ("tolvo-slot-" + std::to_string(*port - 19998)) / "src";
    fs::create_directories(dir);
    return dir;
  }

  // Runs `agent wakeup` with the relay stand-in, no dispatcher and no chat.
  Tolvo& start(std::vector<std::string> args, const fs::path& cwd) {
    std::vector<std::string> full{"agent", "wakeup", "--relay", relay_.base_url(), "--url",
                                  relay_.base_url() + "/unused", "--dispatcher-url", ""};
    full.insert(full.end(), args.begin(), args.end());
    process_.reset();
    process_ = std::make_unique<Tolvo>(full, cwd, base_,
                                       std::vector<std::string>{
                                           "TOLVO_CREDENTIALS_PATH=" + (base_ / "none.json").string(),
                                           "HOME=" + base_.string()});
    return *process_;
  }

  // Removed after the test; for files the listener creates in /tmp.
  std::string tmp_log(const std::string& slot) {
    std::string path = "/tmp/wakeup-" + slot + ".log";
    cleanup_.push_back(path);
    return path;
  }

  std::string unique(const std::string& stem) const {
    return stem + "-" + base_.filename().string();
  }

  static ClientResponse call(int port, std::string method, std::string path, std::string body = "") {
    ClientRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    auto response = HttpClient().send(request);
    EXPECT_TRUE(response) << (response ? "" : response.error().message());
    return response ? *response : ClientResponse{};
  }

  fs::path base_;
  fakes::FakeRelay relay_;
  std::unique_ptr<Tolvo> process_;
  std::vector<std::string> cleanup_;
};

TEST_F(WakeupE2E, RequiresAWatchBeforeOpeningAnything) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  const std::string log = tmp_log("tolvo-slot-" + std::to_string(port - 19998));
  Tolvo& tolvo = start({}, dir);
  EXPECT_EQ(tolvo.wait_exit(), 1);
  EXPECT_THAT(tolvo.err(), HasSubstr("Error: one of --issue, --branch, or --all is required\n"));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(WakeupE2E, DetectsSlotPortAndLogFileFromTheWorktree) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  const std::string slot = "tolvo-slot-" + std::to_string(port - 19998);
  const std::string log = tmp_log(slot);
  Tolvo& tolvo = start({"--all"}, dir);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  EXPECT_THAT(tolvo.err(), HasSubstr("logging to " + log + "\n"));

  EXPECT_EQ(call(port, "GET", "/healthz").body, "{\"slot\":\"" + slot + "\",\"status\":\"ok\"}\n");
  const std::string event = R"({"event":"stop","repo":"quarnell/tolvo","issue":7})";
  EXPECT_EQ(call(port, "POST", "/wakeup", event).status, 200);
  EXPECT_EQ(slurp(log), "WAKEUP " + event + "\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tolvo.out(), "");
}

TEST_F(WakeupE2E, SlotFlagAloneKeepsThePortOfThePath) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  const std::string slot = unique("s7");
  const std::string log = tmp_log(slot);
  Tolvo& tolvo = start({"--issue", "5", "--slot", slot}, dir);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  EXPECT_THAT(tolvo.err(), HasSubstr("logging to " + log + "\n"));
  EXPECT_EQ(call(port, "GET", "/healthz").body, "{\"slot\":\"" + slot + "\",\"status\":\"ok\"}\n");
}

TEST_F(WakeupE2E, OutsideAnySlotLinesGoToStandardOutput) {
  const int port = free_port();
  Tolvo& tolvo = start({"--branch", "feat/x", "--port", std::to_string(port)}, base_);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  ClientResponse health = call(port, "PUT", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  call(port, "POST", "/wakeup", "plain text");
  EXPECT_TRUE(eventually([&] { return tolvo.out() == "WAKEUP plain text\n"; })) << tolvo.out();
  EXPECT_THAT(tolvo.err(), Not(HasSubstr("logging to")));
}

TEST_F(WakeupE2E, EmptyLogFileFlagMeansNoLogFile) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  const std::string log = tmp_log("tolvo-slot-" + std::to_string(port - 19998));
  Tolvo& tolvo = start({"--all", "--log-file", ""}, dir);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  call(port, "POST", "/wakeup", "{}");
  EXPECT_TRUE(eventually([&] { return tolvo.out() == "WAKEUP {}\n"; })) << tolvo.out();
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(WakeupE2E, AppendsToAnExistingLogFileAndKeepsItsMode) {
  const fs::path log = base_ / "wakeup.log";
  std::ofstream(log) << "WAKEUP old\n";
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const int port = free_port();
  Tolvo& tolvo = start({"--all", "--slot", "x", "--port", std::to_string(port), "--log-file", log.string()},
                       base_);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  call(port, "POST", "/wakeup", "{\"event\":\"dispatch\"}");
  EXPECT_EQ(slurp(log), "WAKEUP old\nWAKEUP {\"event\":\"dispatch\"}\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(WakeupE2E, EventFilterChoosesTheLines) {
  const int port = free_port();
  Tolvo& tolvo = start({"--all", "--port", std::to_string(port), "--events", " dispatch, ,action_run,dispatch"},
                       base_);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  EXPECT_THAT(tolvo.err(), HasSubstr("event filter: action_run,dispatch\n"));
  call(port, "POST", "/wakeup", R"({"event":"stop","repo":"r"})");
  call(port, "POST", "/wakeup", R"({"event":"dispatch","repo":"r"})");
  EXPECT_TRUE(eventually([&] { return !tolvo.out().empty(); }));
  EXPECT_EQ(tolvo.out(), "WAKEUP {\"event\":\"dispatch\",\"repo\":\"r\"}\n");
  EXPECT_EQ(call(port, "GET", "/pending").body,
            "[{\"event\":\"stop\",\"repo\":\"r\"},{\"event\":\"dispatch\",\"repo\":\"r\"}]\n");
}

TEST_F(WakeupE2E, StartFailuresEndTheCommand) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> args;
    std::string error;
  };
  const int busy_port = free_port();
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(busy_port));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy, 1), 0);

  const std::string planted_slot = unique("planted");
  const std::string planted = tmp_log(planted_slot);
  const fs::path target = base_ / "target";
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, planted);

  const std::vector<Case> cases = {
      {"log file directory missing",
       [] { return std::vector<std::string>{"--all", "--log-file", "/nonexistent-dir/w.log"}; },
       "Error: opening log file /nonexistent-dir/w.log: open /nonexistent-dir/w.log: no such file or "
       "directory\n"},
      {"port in use",
       [&] {
         return std::vector<std::string>{"--all", "--slot", "x", "--port", std::to_string(busy_port),
                                         "--log-file", ""};
       },
       "address already in use"},
      {"planted link at the default log path",
       [&] {
         return std::vector<std::string>{"--all", "--slot", planted_slot, "--port",
                                         std::to_string(free_port())};
       },
       "Error: opening log file " + planted + ": "},
  };
  for (const Case& c : cases) {
    Tolvo& tolvo = start(c.args(), base_);
    EXPECT_EQ(tolvo.wait_exit(), 1) << c.name;
    EXPECT_THAT(tolvo.err(), HasSubstr(c.error)) << c.name;
  }
  ::close(busy);
  EXPECT_EQ(slurp(target), "keep\n");
}

}  // namespace
}  // namespace tolvo
