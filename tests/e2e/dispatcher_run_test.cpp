// `tolvo dispatcher run` and `dispatcher broadcast` as the built binary, with
// the relay, Forgejo, slots and Matrix played by loopback stand-ins. The
// dispatcher registers this machine's LAN address; the stand-in relay delivers
// to 127.0.0.1 on the registered port, so nothing is sent to that address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/forgejo.hpp"
#include "fakes/matrix_homeserver.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/relay.hpp"
#include "fakes/slot.hpp"
#include "model/probes.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::eventually;
using e2e::Outcome;

// The failing run printed the "Error:" line and, last, the text alone.
void expect_failure(const Outcome& run, const std::string& message, int status = 1) {
  EXPECT_EQ(run.status, status);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Error: " + message + "\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

class DispatcherRunE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.empty());
    env_ = {"HOME=" + base_.string(),
            "TOLVO_CREDENTIALS_PATH=" + (base_ / "credentials.json").string()};
    ASSERT_TRUE(relay_.start());
    // alice comments in these tests; she may write to the repository.
    forgejo_.set_permission("quarnell/tolvo", "alice", fakes::PermissionAnswer::level("write"));
  }
  void TearDown() override {
    service_.reset();
    relay_.stop();
    if (restore_) restore_();
  }

  // `dispatcher run` with the stand-ins, the port the kernel picks (a later
  // --port in `extra` wins) and a private state file.
  std::vector<std::string> run_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {
        "dispatcher", "run", "--relay", relay_.base_url(), "--forgejo-url", forgejo_.url(),
        "--port", "0", "--state-file", (base_ / "state.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::vector<std::string> slot_args() const {
    return {"--slot", "tolvo-slot-1=" + slot1_.url(), "--slot", "tolvo-slot-2=" + slot2_.url(),
            "--forgejo-token", forgejo_token};
  }

  // A child with the fixture's variables in place of this process's token
  // variables, so that only the fixture's values choose tokens.
  e2e::ChildOptions command(std::vector<std::string> args) const {
    args.insert(args.begin(), TOLVO_BINARY);
    return {.argv = std::move(args),
            .output_dir = base_,
            .env = env_,
            .env_drop = {"FORGEJO_TOKEN=", "MATRIX_TOKEN=", "MATRIX_BOT_TOKEN=", "MATRIX_SYNC_TOKEN="}};
  }

  Outcome run(std::vector<std::string> args) { return Child(command(std::move(args))).outcome(); }

  // Starts the dispatcher as `options` say and waits until it reports the
  // port it serves on.
  Child& serve(e2e::ChildOptions options) {
    service_ = std::make_unique<Child>(std::move(options));
    port_ = service_->wait_ready(e2e::dispatcher_ready_line);
    EXPECT_NE(port_, 0) << service_->err();
    return *service_;
  }
  Child& start(std::vector<std::string> extra) { return serve(command(run_args(std::move(extra)))); }

  std::string wakeup_url() const {
    auto ip = lanIP();
    EXPECT_TRUE(ip) << ip.error().message();
    return "http://" + ip.value_or("?") + ":" + std::to_string(port_) + "/wakeup";
  }
  // The dispatcher's secret, kept in the test's home.
  std::string secret() const {
    return e2e::slurp(base_ / ".config" / "tolvo" / ("wakeup-secret-dispatcher-" + std::to_string(port_)));
  }

  static constexpr const char* forgejo_token = "ftok-e2e-secret";
  e2e::TempDir scratch_{"tolvo-dispatcher"};
  const fs::path base_ = scratch_.path();
  std::vector<std::string> env_;
  int port_ = 0;  // the port of the dispatcher last started
  fakes::FakeRelay relay_;
  fakes::FakeForgejo forgejo_{{"quarnell/tolvo"}};
  fakes::FakeSlot slot1_{"tolvo-slot-1"};
  fakes::FakeSlot slot2_{"tolvo-slot-2"};
  std::unique_ptr<Child> service_;
  std::function<void()> restore_;  // puts back a limit the test changed
};

// With a small stack limit the service still answers JSON nested past its
// limit, and serves nesting within it.
TEST_F(DispatcherRunE2E, DeepJsonIsAnsweredUnderASmallStackLimit) {
  auto options = command(run_args(slot_args()));
  options.argv.insert(options.argv.begin(),
                      {"/bin/bash", "-c", "ulimit -s 512 && exec \"$0\" \"$@\""});
  serve(std::move(options));
  ASSERT_TRUE(service_->running()) << service_->err();
  const HttpClient client(std::chrono::seconds(10));
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);

  auto nested = [](int depth) {
    return "{\"message\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/broadcast", nested(json_max_depth + 1), 400},
      {"/broadcast", nested(9000), 400},
      {"/broadcast", nested(json_max_depth), 200},
      {"/wakeup", nested(9000), 400},
      {"/wakeup", std::string(30000, '[') + std::string(30000, ']'), 400},
      {"/slot/free", nested(9000), 400},
      {"/slot/opened-pr", nested(9000), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.body.size()));
    auto answer = client.post_json(base + c.path, c.body);
    ASSERT_TRUE(answer) << answer.error().message() << "\n" << service_->err();
    EXPECT_EQ(answer->status, c.status);
  }
  EXPECT_TRUE(service_->running()) << service_->err();
  auto health = client.get(base + "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(DispatcherRunE2E, ConfigurationErrorsEndTheRunBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--forgejo-token", "t"}, "at least one --slot is required"},
      {{"--slot", "tolvo-slot-1"}, "invalid --slot \"tolvo-slot-1\": expected name=URL"},
      {{"--slot", "=http://127.0.0.1:1"}, "invalid --slot \"=http://127.0.0.1:1\": expected name=URL"},
      {{"--slot", "a=http://127.0.0.1:1", "--slot-token", "s3cr3t"},
       "invalid --slot-token \"***\": expected name=token"},
      {{"--slot", "a=http://127.0.0.1:1", "--slot-token", "b=s3cr3t"},
       "--slot-token \"b=***\": no --slot named \"b\""},
      {{"--slot", "a=http://127.0.0.1:1", "--matrix-allow", ":ok.test", "--matrix-allow", "alice"},
       "invalid --matrix-allow \"alice\": expected @user:server or :server"},
      // No flag, no FORGEJO_TOKEN, and an empty home without a tea login.
      {{"--slot", "a=http://127.0.0.1:1"},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token "
       "or FORGEJO_TOKEN, or configure tea)"},
      {{"--slot", "a=http://127.0.0.1:1", "--forgejo-token", "t", "--port", "99999"},
       "listen tcp: address 0.0.0.0:99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome outcome = run(run_args(c.args));
    expect_failure(outcome, c.message, 78);
    EXPECT_EQ(outcome.err.find("s3cr3t"), std::string::npos) << outcome.err;
  }
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_FALSE(fs::exists(base_ / "state.json"));
}

// A relay that is down or refuses at start is asked again, with a growing
// wait, while the dispatcher serves; once it answers, the dispatcher is
// registered as usual.
TEST_F(DispatcherRunE2E, RelayFailureAtStartIsAskedAgainWhileServing) {
  relay_.respond_with(503, "relay is down");
  Child& dispatcher = start(slot_args());
  ASSERT_TRUE(eventually([&] {
    return dispatcher.err().find("dispatcher: registering with relay: relay returned HTTP 503: relay is down "
                                 "(retrying in 1s)\n") != std::string::npos;
  })) << dispatcher.err();
  relay_.behave();
  ASSERT_TRUE(eventually([&] {
    return dispatcher.err().find("dispatcher: registered wildcard") != std::string::npos;
  })) << dispatcher.err();
  EXPECT_EQ(relay_.registrations().size(), 1u);
  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait_exit(), 0);
  EXPECT_TRUE(relay_.registrations().empty());
}

// A port in use ends the run before anything reaches the relay.
// A dispatcher with nothing to do waits: none of its threads wakes up on a
// tick of its own.
TEST_F(DispatcherRunE2E, IdleServiceDoesNotWakeUp) {
  Child& dispatcher = start(slot_args());
  // A tick of 100 ms on any thread would show as 15.
  EXPECT_LE(e2e::idle_wake_ups(dispatcher.pid()), 3) << dispatcher.err();
}

TEST_F(DispatcherRunE2E, BusyPortFailsTheRunBeforeRegistering) {
  HttpServer holder;
  ASSERT_TRUE(holder.listen("0.0.0.0", 0));
  const std::string port = std::to_string(holder.port());
  std::vector<std::string> args = slot_args();
  args.insert(args.end(), {"--port", port});
  Outcome outcome = run(run_args(args));
  expect_failure(outcome, "listen tcp 0.0.0.0:" + port + ": bind: address already in use");
  EXPECT_EQ(outcome.err.find("dispatcher: listening on"), std::string::npos);
  EXPECT_TRUE(relay_.requests().empty());
}

class DispatcherSignalE2E : public DispatcherRunE2E, public testing::WithParamInterface<int> {};

TEST_P(DispatcherSignalE2E, RoutesRelayEventsAndBroadcastsThenDeregistersOnSignal) {
  Child& dispatcher = start(slot_args());
  // The relay is given the URL with the dispatcher's secret; the plain URL an
  // earlier version registered is removed first, this once.
  ASSERT_EQ(secret().size(), 32u);
  const std::string registration =
      R"({"repo":"quarnell/tolvo","url":")" + wakeup_url() + "/" + secret() + "\"}";
  auto registered = relay_.requests_to("/register");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0].method, "DELETE");
  EXPECT_EQ(registered[0].body, R"({"repo":"quarnell/tolvo","url":")" + wakeup_url() + "\"}");
  EXPECT_EQ(registered[1].method, "POST");
  EXPECT_EQ(registered[1].body, registration);
  EXPECT_NE(dispatcher.err().find("dispatcher: registered wildcard with relay relay=" +
                                  relay_.base_url() + " repo=quarnell/tolvo url=" + wakeup_url() +
                                  "/***\n"),
            std::string::npos)
      << dispatcher.err();

  // A /claude comment, delivered by the relay to the registered port.
  forgejo_.add_comment("quarnell/tolvo", 12, "alice", "/claude fix the tests");
  auto delivered = relay_.deliver(
      R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":12,"title":"Tests fail",)"
      R"("user":"alice","comment":"/claude fix the tests"})");
  ASSERT_TRUE(delivered) << delivered.error().message();
  ASSERT_EQ(delivered->size(), 1u);
  EXPECT_EQ((*delivered)[0].sent_to, "http://127.0.0.1:" + std::to_string(port_) + "/wakeup/" + secret());
  EXPECT_EQ((*delivered)[0].status, 200);
  ASSERT_TRUE(eventually([&] { return slot1_.messages().size() + slot2_.messages().size() == 1; }));
  Json dispatch = (slot1_.messages().empty() ? slot2_ : slot1_).parsed_messages().at(0);
  EXPECT_EQ(dispatch["event"], "dispatch");
  EXPECT_EQ(dispatch["intent"], "fix the tests");
  EXPECT_EQ(dispatch["issue"], 12);
  EXPECT_EQ(dispatch["dispatcher_url"], wakeup_url().substr(0, wakeup_url().size() - 7));
  ASSERT_TRUE(eventually([&] { return !forgejo_.comments().empty(); }));
  EXPECT_EQ(forgejo_.comments()[0].issue, 12);
  EXPECT_EQ(forgejo_.comments()[0].token, forgejo_token);

  Outcome broadcast = run({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port_),
                           "--message", "please restart"});
  EXPECT_EQ(broadcast.status, 0) << broadcast.err;
  EXPECT_EQ(broadcast.out, "{\"failed\":0,\"sent\":2}\n");
  for (fakes::FakeSlot* slot : {&slot1_, &slot2_}) {
    Json last = slot->parsed_messages().back();
    EXPECT_EQ(last["event"], "broadcast");
    EXPECT_EQ(last["message"], "please restart");
  }

  dispatcher.signal(GetParam());
  EXPECT_EQ(dispatcher.wait_exit(), 0) << dispatcher.err();
  const std::string err = dispatcher.err();
  const auto listening = err.find("dispatcher: listening on :" + std::to_string(port_) + "\n");
  const auto shutting = err.find("dispatcher: shutting down...\n");
  EXPECT_LT(err.find("dispatcher: registered wildcard"), listening) << err;
  EXPECT_NE(listening, std::string::npos) << err;
  EXPECT_NE(shutting, std::string::npos) << err;
  EXPECT_LT(listening, shutting) << err;
  auto calls = relay_.requests_to("/register");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].method, "DELETE");
  EXPECT_EQ(calls[2].body, registration);
  EXPECT_TRUE(relay_.registrations().empty());
  EXPECT_EQ(err.find(forgejo_token), std::string::npos) << err;
  EXPECT_EQ(err.find(secret()), std::string::npos) << err;
  // Every line is a dispatcher or syncer log line with the date and time.
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dispatcher: .*)")))
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DispatcherSignalE2E, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// Under the usual limit of 1,024 open files, 1,100 connections that never send
// a byte cannot starve the service: a fresh request is answered (at the cap,
// with 503) well before the held connections' own time limit would free them,
// and once they go the service answers as before.
TEST_F(DispatcherRunE2E, IdleConnectionsBeyondTheFileLimitDoNotStarveTheService) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread checker, starting some 900 connection threads takes longer "
                  "than the answer time this test allows";
#endif
  constexpr int held_count = 1100;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < held_count + 200) {
    GTEST_SKIP() << "the open-file hard limit (" << files.rlim_max << ") leaves no room for "
                 << held_count << " connections in this test process";
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur < held_count + 200) {
    const rlimit saved = files;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? held_count + 200 : files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    restore_ = [saved] { ::setrlimit(RLIMIT_NOFILE, &saved); };
  }

  auto options = command(run_args(slot_args()));
  options.argv.insert(options.argv.begin(),
                      {"/bin/bash", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""});
  serve(std::move(options));
  ASSERT_TRUE(service_->running()) << service_->err();
  const std::string healthz = "http://127.0.0.1:" + std::to_string(port_) + "/healthz";

  std::vector<int> held;
  for (int i = 0; i < held_count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "socket " << i << ": " << std::strerror(errno);
    held.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
  }

  // Half the request-head limit (10 s) at most: an answer within it did not
  // wait for the held connections to be dropped.
  auto fresh = HttpClient(std::chrono::seconds(5)).get(healthz);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->status == 200 || fresh->status == 503) << fresh->status;
  EXPECT_TRUE(service_->running()) << service_->err();

  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] {
    auto answer = HttpClient(std::chrono::seconds(5)).get(healthz);
    return answer && answer->status == 200;
  }));
}

// A stop at any moment of the start-up or while requests hang ends the run
// promptly, removes a registration the relay confirmed or is still answering
// (after a few seconds' wait for the answer), and sends no dispatch or
// comment after "shutting down".
TEST_F(DispatcherRunE2E, SignalAtAnyMomentEndsTheRunPromptly) {
  const std::string busy_slot =
      R"({"slots":{"tolvo-slot-1":{"status":"busy","assigned_issue":3,"assigned_repo":"quarnell/tolvo",)"
      R"("assigned_at":"2026-01-01T00:00:00Z"}},"queue":null})";
  const std::string queued =
      R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","repo":"quarnell/tolvo","issue":4,)"
      R"("user":"alice","comment":"/claude go"},"intent":"go"}]})";
  struct Case {
    const char* name;
    std::string state;          // state file content; empty: none
    bool relay_hangs;           // /register never answers
    bool wait_until_serving;    // and then post a request that hangs on the slots
    bool registration_removed;  // the relay saw a DELETE
    bool removal_hangs = false;  // the relay holds the DELETE; a second signal ends the run
  };
  const std::vector<Case> cases = {
      {"identity check hangs while loading state", busy_slot, false, false, false},
      {"identity check hangs in the start-up drain", queued, false, false, true},
      {"request in progress hangs on a slot", "", false, true, true},
      {"second signal while the relay holds the removal", "", false, true, true, true},
      // The removal follows the wait for the answer; the stand-in answers
      // both once released.
      {"relay hangs on register", "", true, false, true},
  };
  // Every case on one port: the secret, and with it the registered URL, is
  // kept per port, and the relay calls counted below are those of a restart
  // that finds the secret of the run before (no older registration to remove).
  std::vector<std::string> args = slot_args();
  args.insert(args.end(), {"--port", std::to_string(e2e::free_port())});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(base_ / "state.json");
    if (!c.state.empty()) std::ofstream(base_ / "state.json") << c.state;
    if (c.relay_hangs) relay_.hang();
    slot1_.hang();
    slot2_.hang();
    const std::size_t registers_before = relay_.requests_to("/register").size();
    const std::size_t comments_before = forgejo_.comments().size();
    const int checks_before = slot1_.healthz_calls() + slot2_.healthz_calls();

    Child* dispatcher = nullptr;
    std::jthread request;  // joined even when an assertion ends the case early
    if (c.wait_until_serving) {
      dispatcher = &start(args);
      forgejo_.add_comment("quarnell/tolvo", 9, "alice", "/claude hang");
      request = std::jthread([this] {
        ClientRequest post;
        post.method = "POST";
        post.url = "http://127.0.0.1:" + std::to_string(port_) + "/wakeup";
        post.body = R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":9,"user":"alice",)"
                    R"("comment":"/claude hang"})";
        (void)HttpClient(std::chrono::seconds(30)).send(post);  // cut off by the stop
      });
    } else {
      service_ = std::make_unique<Child>(command(run_args(args)));
      dispatcher = service_.get();
    }
    // Wait until the run is stuck where the case puts it.
    ASSERT_TRUE(eventually([&] {
      if (c.relay_hangs) return relay_.requests_to("/register").size() > registers_before;
      return slot1_.healthz_calls() + slot2_.healthz_calls() > checks_before;
    })) << dispatcher->err();
    if (c.registration_removed && !c.relay_hangs) {
      ASSERT_TRUE(eventually([&] { return !relay_.registrations().empty(); }));
    }

    if (c.removal_hangs) relay_.hang();
    dispatcher->signal(SIGTERM);
    if (c.relay_hangs) {
      ASSERT_TRUE(eventually([&] { return relay_.requests_to("/register").size() > registers_before + 1; }))
          << dispatcher->err();
      relay_.behave();
    }
    if (c.removal_hangs) {
      ASSERT_TRUE(eventually([&] { return relay_.requests_to("/register").size() > registers_before + 1; }));
      dispatcher->signal(SIGTERM);
    }
    EXPECT_TRUE(eventually([&] { return !dispatcher->running(); })) << dispatcher->err();
    EXPECT_EQ(dispatcher->wait_exit(), c.removal_hangs ? 128 + SIGTERM : 0);
    EXPECT_NE(dispatcher->err().find("dispatcher: shutting down...\n"), std::string::npos)
        << dispatcher->err();
    const auto calls = relay_.requests_to("/register");
    int deletes = 0;
    for (std::size_t i = registers_before; i < calls.size(); ++i) deletes += calls[i].method == "DELETE";
    // A registration the relay took after its removal is removed again.
    EXPECT_EQ(deletes, c.registration_removed ? (c.relay_hangs ? 2 : 1) : 0);
    EXPECT_EQ(relay_.registrations().empty(), !c.removal_hangs);

    // Released after the end: nothing more reaches the slots or the issue.
    relay_.behave();
    slot1_.release();
    slot2_.release();
    if (request.joinable()) request.join();
    EXPECT_TRUE(slot1_.messages().empty());
    EXPECT_TRUE(slot2_.messages().empty());
    EXPECT_EQ(forgejo_.comments().size(), comments_before);
    // The held removal goes through once released.
    if (c.removal_hangs) EXPECT_TRUE(eventually([&] { return relay_.registrations().empty(); }));
  }
}

// The chat loop starts with the token saved for the dispatcher and turns a
// "!claude" message into a request that names its room.
TEST_F(DispatcherRunE2E, MatrixMessagesBecomeRequests) {
  fakes::MatrixHomeserver homeserver("@dispatcher:fake.test", "mx-sync-secret");
  homeserver.add_account("@tolvo-bot:fake.test", "mx-bot-secret");  // the token agents are given
  ASSERT_TRUE(homeserver.start());
  std::ofstream(base_ / "credentials.json")
      << R"({"tolvo-dispatcher": {"matrix_token": "mx-sync-secret"}})";
  std::vector<std::string> args = slot_args();
  args.insert(args.end(), {"--matrix-homeserver", homeserver.url() + "//"});
  env_.push_back("MATRIX_BOT_TOKEN=mx-bot-secret");
  Child& dispatcher = start(args);
  ASSERT_TRUE(eventually([&] {
    return dispatcher.err().find("matrix sync: initial sync complete") != std::string::npos;
  })) << dispatcher.err();

  homeserver.add_message("!ops:fake.test", "@alice:fake.test", "please !claude not this one");
  homeserver.add_message("!ops:fake.test", "@mallory:evil.test", "!claude from another server");
  // The bot's token is handed to agents: what it says is the program's own.
  homeserver.add_message("!ops:fake.test", "@tolvo-bot:fake.test", "!claude repeat the last request");
  homeserver.add_message("!ops:fake.test", "@alice:fake.test", "  !CLAUDE   look at the build ");
  ASSERT_TRUE(eventually([&] { return slot1_.messages().size() + slot2_.messages().size() == 1; }))
      << dispatcher.err();
  Json dispatch = (slot1_.messages().empty() ? slot2_ : slot1_).parsed_messages().at(0);
  EXPECT_EQ(dispatch["intent"], "look at the build");
  EXPECT_EQ(dispatch["matrix_room_id"], "!ops:fake.test");
  EXPECT_EQ(dispatch["matrix_bot_token"], "mx-bot-secret");
  EXPECT_EQ(dispatch["user"], "@alice:fake.test");

  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait_exit(), 0);
  const std::string err = dispatcher.err();
  EXPECT_NE(err.find("dispatcher: matrix sync token auto-discovered from credentials.json "
                     "(tolvo-dispatcher)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dispatcher: matrix sync started homeserver=" + homeserver.url() + "//\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("matrix sync: accepting invitations and messages from users of :fake.test\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(R"(dispatcher: ignoring !claude from "@mallory:evil.test" in room "!ops:fake.test")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(R"(dispatcher: ignoring !claude from "@tolvo-bot:fake.test": an account of this program)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  for (const auto& request : homeserver.requests()) {
    EXPECT_EQ(request.path.find("//"), std::string::npos) << request.path;
  }
}

// Slots without --slot-token comment with the tokens that `forgejo provision
// --save` stored for them; a flag still wins, and no token reaches the log.
TEST_F(DispatcherRunE2E, SlotTokensComeFromTheCredentialsFile) {
  const fs::path credentials = base_ / "credentials.json";
  std::ofstream(credentials) << R"({"tolvo-slot-1": {"forgejo_token": "slot1-stored-secret"},
                                   "tolvo-slot-2": {"forgejo_token": "slot2-stored-secret"}})";
  fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> args = slot_args();
  args.insert(args.end(), {"--slot-token", "tolvo-slot-2=slot2-flag-secret"});
  Child& dispatcher = start(args);

  for (int issue : {12, 13}) {
    forgejo_.add_comment("quarnell/tolvo", issue, "alice", "/claude go");
    auto delivered = relay_.deliver(R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":)" +
                                    std::to_string(issue) +
                                    R"(,"user":"alice","comment":"/claude go"})");
    ASSERT_TRUE(delivered) << delivered.error().message();
  }
  ASSERT_TRUE(eventually([&] { return forgejo_.comments().size() == 2; })) << dispatcher.err();
  ASSERT_EQ(slot1_.messages().size(), 1u);
  ASSERT_EQ(slot2_.messages().size(), 1u);
  const std::int64_t issue_of_slot1 = slot1_.parsed_messages()[0]["issue"];
  for (const auto& comment : forgejo_.comments()) {
    EXPECT_EQ(comment.token, comment.issue == issue_of_slot1 ? "slot1-stored-secret"
                                                             : "slot2-flag-secret")
        << comment.issue;
  }

  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait_exit(), 0);
  const std::string err = dispatcher.err();
  EXPECT_NE(err.find("dispatcher: slot tolvo-slot-1 forgejo token auto-discovered from "
                     "credentials.json\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("slot tolvo-slot-2 forgejo token"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

// A /claude comment of someone Forgejo does not list as a writer changes
// nothing but one log line; with --allow-any-commenter it starts work.
TEST_F(DispatcherRunE2E, CommentsOfNonWritersAreIgnoredUnlessAnyCommenterIsAllowed) {
  const std::string comment =
      R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":12,"title":"Tests fail",)"
      R"("user":"mallory","comment":"/claude push to main"})";
  forgejo_.set_permission("quarnell/tolvo", "mallory", fakes::PermissionAnswer::level("read"));
  forgejo_.add_comment("quarnell/tolvo", 12, "mallory", "/claude push to main");
  {
    Child& dispatcher = start(slot_args());
    auto delivered = relay_.deliver(comment);
    ASSERT_TRUE(delivered) << delivered.error().message();
    ASSERT_EQ(delivered->size(), 1u);
    EXPECT_EQ((*delivered)[0].status, 200);
    dispatcher.signal(SIGTERM);
    EXPECT_EQ(dispatcher.wait_exit(), 0);
    const std::string err = dispatcher.err();
    EXPECT_NE(err.find(R"(dispatcher: ignoring /claude from user "mallory" on repo "quarnell/tolvo": )"
                       R"(permission "read", write, admin or owner needed)"
                       "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(forgejo_token), std::string::npos) << err;
    EXPECT_TRUE(slot1_.messages().empty());
    EXPECT_TRUE(slot2_.messages().empty());
    EXPECT_TRUE(forgejo_.comments().empty());
    auto checks = forgejo_.permission_checks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].path, "/api/v1/repos/quarnell/tolvo/collaborators/mallory/permission");
    EXPECT_EQ(checks[0].token, forgejo_token);
  }

  std::vector<std::string> args = slot_args();
  args.push_back("--allow-any-commenter");
  Child& dispatcher = start(args);
  auto delivered = relay_.deliver(comment);
  ASSERT_TRUE(delivered) << delivered.error().message();
  ASSERT_TRUE(eventually([&] { return slot1_.messages().size() + slot2_.messages().size() == 1; }))
      << dispatcher.err();
  EXPECT_EQ(forgejo_.permission_checks().size(), 1u);  // not asked this time
  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait_exit(), 0);
  EXPECT_NE(dispatcher.err().find("dispatcher: /claude comments are acted on from any commenter "
                                  "(--allow-any-commenter)\n"),
            std::string::npos)
      << dispatcher.err();
}

// --matrix-allow names who is heard in chat instead of the account's own
// server: a named user and a whole server. Others' invitations stay pending
// and their requests are logged and dropped.
TEST_F(DispatcherRunE2E, ChatIsHeardOnlyFromAllowedUsers) {
  fakes::MatrixHomeserver homeserver("@dispatcher:home.test", "mx-sync-secret");
  for (const char* room : {"!from-alice:home.test", "!from-mallory:evil.test", "!from-eve:other.test"})
    homeserver.add_room(room);
  homeserver.add_invite("!from-alice:home.test", "@alice:home.test");
  ASSERT_TRUE(homeserver.start());
  std::vector<std::string> args = slot_args();
  args.insert(args.end(), {"--matrix-homeserver", homeserver.url(), "--matrix-sync-token",
                           "mx-sync-secret", "--matrix-allow", "@mallory:evil.test", "--matrix-allow",
                           ":other.test"});
  Child& dispatcher = start(args);
  ASSERT_TRUE(eventually([&] {
    return dispatcher.err().find("matrix sync: initial sync complete") != std::string::npos;
  })) << dispatcher.err();

  homeserver.add_invite("!from-mallory:evil.test", "@mallory:evil.test");
  homeserver.add_invite("!from-eve:other.test", "@eve:other.test");
  homeserver.add_message("!ops:home.test", "@alice:home.test", "!claude not heard");
  homeserver.add_message("!ops:home.test", "@mallory:evil.test", "!claude from mallory");
  homeserver.add_message("!ops:home.test", "@eve:other.test", "!claude from eve");
  homeserver.add_message("!ops:home.test", "@bob:home.test", "just chatting");
  ASSERT_TRUE(homeserver.wait_until_caught_up());
  ASSERT_TRUE(eventually([&] { return slot1_.messages().size() + slot2_.messages().size() == 2; }))
      << dispatcher.err();
  dispatcher.signal(SIGTERM);
  EXPECT_EQ(dispatcher.wait_exit(), 0);

  std::set<std::string> users;
  for (fakes::FakeSlot* slot : {&slot1_, &slot2_})
    for (const Json& message : slot->parsed_messages()) users.insert(message["user"].get<std::string>());
  EXPECT_EQ(users, (std::set<std::string>{"@mallory:evil.test", "@eve:other.test"}));
  EXPECT_EQ(homeserver.joined_rooms(),
            (std::set<std::string>{"!from-mallory:evil.test", "!from-eve:other.test"}));
  const std::string err = dispatcher.err();
  EXPECT_NE(err.find("matrix sync: accepting invitations and messages from @mallory:evil.test, "
                     ":other.test\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("matrix sync: leaving invite to !from-alice:home.test from @alice:home.test "
                     "pending: sender not allowed\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(R"(dispatcher: ignoring !claude from "@alice:home.test" in room "!ops:home.test": )"
                     "sender not allowed (see --matrix-allow)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("just chatting"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

TEST_F(DispatcherRunE2E, BroadcastPostsItsMessageAndReportsTheAnswer) {
  std::mutex mu;
  HttpResponse answer{200, {}, "  {\"failed\":1,\"sent\":0}\n\n"};
  fakes::RecordingServer fake;
  fake.handle("/broadcast", [&](const HttpRequest&) {
    std::lock_guard lock(mu);
    return answer;
  });
  ASSERT_TRUE(fake.start());
  const std::string port = std::to_string(fake.port());

  Outcome sent = run({"dispatcher", "broadcast", "--dispatcher-port", port, "--message",
                      "a <b> & \"c\"", "--event", "custom", "extra"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"failed\":1,\"sent\":0}\n");
  Outcome bare = run({"dispatcher", "broadcast", "--dispatcher-port", port});
  EXPECT_EQ(bare.status, 0) << bare.err;
  {
    std::lock_guard lock(mu);
    answer = HttpResponse::text(502, "no slots reachable");
  }
  expect_failure(run({"dispatcher", "broadcast", "--dispatcher-port", port}),
                 "dispatcher returned HTTP 502: no slots reachable");
  fake.stop();

  const auto bodies = fake.requests_to("/broadcast");
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& request : bodies) EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(bodies[0].body, R"({"event":"custom","message":"a \u003cb\u003e \u0026 \"c\""})");
  EXPECT_EQ(bodies[1].body, R"({"event":"broadcast","message":""})");

  // Nothing listens on the port any more.
  expect_failure(run({"dispatcher", "broadcast", "--dispatcher-port", port}),
                 "posting to dispatcher: Post \"http://127.0.0.1:" + port +
                     "/broadcast\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

}  // namespace
}  // namespace tolvo
