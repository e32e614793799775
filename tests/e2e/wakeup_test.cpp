// `tolvo agent wakeup` run as a user runs it: in a worktree directory, with a
// relay stand-in on loopback.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

#include "fakes/relay.hpp"
#include "platform/http_client.hpp"
#include "support/e2e_support.hpp"
#include "support/listener_e2e.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::eventually;
using e2e::free_port;
using e2e::slurp;
using ::testing::HasSubstr;
using ::testing::Not;

class WakeupE2E : public test_support::ListenerE2E {
 protected:
  // A worktree whose slot port is free: tolvo-slot-N with N + 19998 unused.
  fs::path slot_dir(int* port) {
    Worktree tree = slot_worktree();
    *port = tree.port;
    return tree.dir;
  }

  // Runs `agent wakeup` with the relay stand-in, no dispatcher and no chat.
  Child& start(std::vector<std::string> args, const fs::path& cwd) {
    // The path /unused is not /wakeup, so the listener registers this URL verbatim and adds no
    // secret to it. It need not lead back to the listener, since the tests reach that by its port.
    std::vector<std::string> full{"--url", relay_.base_url() + "/unused", "--dispatcher-url", ""};
    full.insert(full.end(), args.begin(), args.end());
    return start_listener(full, cwd);
  }

  // Removed after the test; for files the listener creates in /tmp.
  std::string tmp_log(const std::string& slot) {
    // Tests ask for the path before they start the listener, so a test that stops early at an
    // ASSERT has already put the file down for removal.
    std::string path = default_log(slot);
    remove_after(path);
    return path;
  }

  // Appends the last component of base_ to the stem, as in "s7-<directory>". Tests that pick their
  // own slot name need this because the default log path follows from the slot name and lies in
  // /tmp, where a fixed name could meet a file from another run.
  std::string unique(const std::string& stem) const {
    return stem + "-" + base_.filename().string();
  }

  static ClientResponse call(int port, std::string method, std::string path, std::string body = "") {
    ClientRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    // A failed request is reported with EXPECT, because gtest's ASSERT macros cannot be used in a
    // function that returns a value. The caller then goes on with a default-constructed response.
    auto response = HttpClient().send(request);
    EXPECT_TRUE(response) << (response ? "" : response.error().message());
    return response ? *response : ClientResponse{};
  }
};

TEST_F(WakeupE2E, RequiresAWatchBeforeOpeningAnything) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  // Turns the port back into the slot number: port 20005 stands for tolvo-slot-7.
  const std::string log = tmp_log("tolvo-slot-" + std::to_string(port - 19998));
  Child& tolvo = start({}, dir);
  EXPECT_EQ(tolvo.wait_exit(), 78);  // a configuration error: not worth a restart
  EXPECT_THAT(tolvo.err(), HasSubstr("Error: one of --issue, --branch, or --all is required\n"));
  // The process has already exited, so neither the log file nor a request to the relay can still
  // turn up after these checks.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(WakeupE2E, DetectsSlotPortAndLogFileFromTheWorktree) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  const std::string slot = "tolvo-slot-" + std::to_string(port - 19998);
  const std::string log = tmp_log(slot);
  Child& tolvo = start({"--all"}, dir);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  EXPECT_THAT(tolvo.err(), HasSubstr("logging to " + log + "\n"));

  EXPECT_EQ(call(port, "GET", "/healthz").body, "{\"slot\":\"" + slot + "\",\"status\":\"ok\"}\n");
  const std::string event = R"({"event":"stop","repo":"quarnell/tolvo","issue":7})";
  EXPECT_EQ(call(port, "POST", "/wakeup", event).status, 200);
  // Read once, without polling: this holds only as long as the listener writes the line before it
  // answers the POST.
  EXPECT_EQ(slurp(log), "WAKEUP " + event + "\n");
  // Exactly 0600. The mask drops the set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // With a log file in use the lines go there alone and are not repeated on standard output.
  EXPECT_EQ(tolvo.out(), "");
}

TEST_F(WakeupE2E, SlotFlagAloneKeepsThePortOfThePath) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  const std::string slot = unique("s7");
  const std::string log = tmp_log(slot);
  // The --slot name replaces the detected one in the log path and in /healthz, while the port
  // still comes from the worktree's directory.
  Child& tolvo = start({"--issue", "5", "--slot", slot}, dir);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  EXPECT_THAT(tolvo.err(), HasSubstr("logging to " + log + "\n"));
  EXPECT_EQ(call(port, "GET", "/healthz").body, "{\"slot\":\"" + slot + "\",\"status\":\"ok\"}\n");
}

// Also the one test that asks for a port of its own: the others take --port 0
// and the port the ready line reports.
TEST_F(WakeupE2E, OutsideAnySlotLinesGoToStandardOutput) {
  const int port = free_port();
  Child& tolvo = start({"--branch", "feat/x", "--port", std::to_string(port)}, base_);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  ClientResponse health = call(port, "PUT", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  call(port, "POST", "/wakeup", "plain text");
  // A body that is not JSON is written as a JSON string, hence the quotes around it.
  EXPECT_TRUE(eventually([&] { return tolvo.out() == "WAKEUP \"plain text\"\n"; })) << tolvo.out();
  EXPECT_THAT(tolvo.err(), Not(HasSubstr("logging to")));
}

// With a small stack limit the listener still takes, filters and hands over
// deeply nested bodies.
TEST_F(WakeupE2E, DeepJsonIsServedUnderASmallStackLimit) {
  // After -c and its script, bash takes the next argument as $0 and the rest as "$@", so the
  // script runs the binary with its arguments intact. The limit is in KiB and survives exec, which
  // also keeps the process id: the child being watched is the listener, not a shell around it.
  std::vector<std::string> argv{"/bin/bash", "-c", "ulimit -s 512 && exec \"$0\" \"$@\"",
                                TOLVO_BINARY, "agent", "wakeup", "--relay", relay_.base_url(),
                                "--url", relay_.base_url() + "/unused", "--dispatcher-url", "",
                                "--branch", "feat/x", "--port", "0", "--events", "dispatch"};
  process_ = std::make_unique<Child>(e2e::ChildOptions{
      .argv = argv,
      .cwd = base_,
      .output_dir = base_,
      .env = {"TOLVO_CREDENTIALS_PATH=" + (base_ / "none.json").string(), "HOME=" + base_.string()}});
  const int port = process_->wait_ready();
  ASSERT_GT(port, 0) << process_->err();
  // The object names an event the filter lets through, with the depth inside another field; the
  // bare array names no event at all. Both must be answered with 200.
  const std::string object_deep = "{\"event\":\"dispatch\",\"x\":" + std::string(9000, '[') +
                                  std::string(9000, ']') + "}";
  const std::string array_deep = std::string(9000, '[') + std::string(9000, ']');
  for (const std::string& body : {object_deep, array_deep}) {
    EXPECT_EQ(call(port, "POST", "/wakeup", body).status, 200);
  }
  ClientResponse pending = call(port, "GET", "/pending");
  EXPECT_EQ(pending.status, 200);
  auto parsed = decode(pending.body);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1], array_deep);  // too deep to keep as JSON: kept as text
  // A stack overflow would kill the whole process, so being alive and still answering is the real
  // result here.
  EXPECT_TRUE(process_->running()) << process_->err();
  EXPECT_EQ(call(port, "GET", "/healthz").status, 200);
}

TEST_F(WakeupE2E, EmptyLogFileFlagMeansNoLogFile) {
  int port = 0;
  fs::path dir = slot_dir(&port);
  const std::string log = tmp_log("tolvo-slot-" + std::to_string(port - 19998));
  // An empty value counts as given: it overrides the default path that this slot directory would
  // otherwise lead to.
  Child& tolvo = start({"--all", "--log-file", ""}, dir);
  ASSERT_EQ(tolvo.wait_ready(), port) << tolvo.err();
  call(port, "POST", "/wakeup", "{}");
  EXPECT_TRUE(eventually([&] { return tolvo.out() == "WAKEUP {}\n"; })) << tolvo.out();
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(WakeupE2E, AppendsToAnExistingLogFileAndKeepsItsMode) {
  const fs::path log = base_ / "wakeup.log";
  std::ofstream(log) << "WAKEUP old\n";
  // Mode 0640 differs from the 0600 a newly created log gets, so a listener that reset the mode on
  // opening would be noticed.
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Child& tolvo = start({"--all", "--slot", "x", "--port", "0", "--log-file", log.string()}, base_);
  const int port = tolvo.wait_ready();
  ASSERT_GT(port, 0) << tolvo.err();
  call(port, "POST", "/wakeup", "{\"event\":\"dispatch\"}");
  EXPECT_EQ(slurp(log), "WAKEUP old\nWAKEUP {\"event\":\"dispatch\"}\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(WakeupE2E, EventFilterChoosesTheLines) {
  Child& tolvo = start({"--all", "--port", "0", "--events", " dispatch, ,action_run,dispatch"}, base_);
  const int port = tolvo.wait_ready();
  ASSERT_GT(port, 0) << tolvo.err();
  // Entries are trimmed, blank ones dropped and the repeated one merged; the names are then listed
  // in sorted order, not as given.
  EXPECT_THAT(tolvo.err(), HasSubstr("event filter: action_run,dispatch\n"));
  call(port, "POST", "/wakeup", R"({"event":"stop","repo":"r"})");
  call(port, "POST", "/wakeup", R"({"event":"dispatch","repo":"r"})");
  // The filtered event was posted first, so if it had passed, its line would stand ahead of the
  // one awaited here.
  EXPECT_TRUE(eventually([&] { return !tolvo.out().empty(); }));
  EXPECT_EQ(tolvo.out(), "WAKEUP {\"event\":\"dispatch\",\"repo\":\"r\"}\n");
  // The filter decides only which lines are written; /pending still holds both events, in order of
  // arrival.
  EXPECT_EQ(call(port, "GET", "/pending").body,
            "[{\"event\":\"stop\",\"repo\":\"r\"},{\"event\":\"dispatch\",\"repo\":\"r\"}]\n");
}

// The filter line says what --events gave, whenever it was given; a filter
// that names nothing writes every event.
TEST_F(WakeupE2E, EventFilterLineFollowsTheFlag) {
  struct Case {
    std::string events;
    std::string line;  // empty: no filter line at all
    bool dispatch_written;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {" , ,", "event filter: \n", true},
      {",", "event filter: \n", true},
      {"stop", "event filter: stop\n", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--all", "--port", "0"};
    // An empty string here means the flag is left out altogether, not passed with an empty value.
    if (!c.events.empty()) {
      args.push_back("--events");
      args.push_back(c.events);
    }
    Child& tolvo = start(args, base_);
    const int port = tolvo.wait_ready();
    ASSERT_GT(port, 0) << tolvo.err();
    if (c.line.empty()) {
      EXPECT_THAT(tolvo.err(), Not(HasSubstr("event filter:"))) << c.events;
    } else {
      EXPECT_THAT(tolvo.err(), HasSubstr(c.line)) << c.events;
    }
    call(port, "POST", "/wakeup", R"({"event":"dispatch"})");
    // This event passes in all four cases and is posted last, so its line marks the end of the
    // output: once it shows, a missing dispatch line was held back by the filter and is not merely
    // late.
    call(port, "POST", "/wakeup", R"({"event":"stop"})");
    EXPECT_TRUE(eventually([&] { return tolvo.out().find("stop") != std::string::npos; })) << c.events;
    EXPECT_EQ(tolvo.out(), std::string(c.dispatch_written ? "WAKEUP {\"event\":\"dispatch\"}\n" : "") +
                               "WAKEUP {\"event\":\"stop\"}\n")
        << c.events;
  }
}

TEST_F(WakeupE2E, StartFailuresEndTheCommand) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> args;
    std::string error;
  };
  const int busy_port = free_port();
  // Keeps the port taken until the loop is over, so the listener's own bind has to fail.
  const int busy = e2e::listening_socket(busy_port);
  ASSERT_GE(busy, 0);

  const std::string planted_slot = unique("planted");
  const std::string planted = tmp_log(planted_slot);
  const fs::path target = base_ / "target";
  std::ofstream(target) << "keep\n";
  // The link sits where the listener would put its default log. Following it would append to the
  // target, whose content is compared at the end.
  fs::create_symlink(target, planted);

  // The port case turns the log file off so that slot x leaves none in /tmp. The link case matches
  // the message only up to the path, leaving the system's reason open.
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
         return std::vector<std::string>{"--all", "--slot", planted_slot, "--port", "0"};
       },
       "Error: opening log file " + planted + ": "},
  };
  for (const Case& c : cases) {
    Child& tolvo = start(c.args(), base_);
    // Status 1, unlike the 78 that a missing watch flag gives.
    EXPECT_EQ(tolvo.wait_exit(), 1) << c.name;
    EXPECT_THAT(tolvo.err(), HasSubstr(c.error)) << c.name;
  }
  ::close(busy);
  EXPECT_EQ(slurp(target), "keep\n");
}

}  // namespace
}  // namespace tolvo
