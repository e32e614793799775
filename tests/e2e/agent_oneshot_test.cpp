// The one-shot agent commands, run as the built binary inside temporary slot
// worktrees, against the stand-in relay and a small stand-in dispatcher.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/recording_server.hpp"
#include "fakes/relay.hpp"
#include "platform/http_server.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Outcome;

// Answers /slot/free and /slot/opened-pr with a set status, and records every
// request.
class FakeDispatcher {
 public:
  // Both paths give the same answer. The handlers run on the server's threads, so they copy
  // answer_ under the lock that answer() takes to replace it.
  FakeDispatcher() {
    for (const char* path : {"/slot/free", "/slot/opened-pr"}) {
      server_.handle(path, [this](const HttpRequest&) {
        std::lock_guard lock(mu_);
        return answer_;
      });
    }
    // A constructor cannot use ASSERT_TRUE, which returns from its function, so a failed start is
    // recorded and the test goes on.
    EXPECT_TRUE(server_.start());
  }

  std::string url() const { return server_.url(); }
  void answer(HttpResponse response) {
    std::lock_guard lock(mu_);
    answer_ = std::move(response);
  }
  std::vector<fakes::RecordedRequest> requests() const { return server_.requests(); }

 private:
  mutable std::mutex mu_;
  // An empty 200 counts as success until a test sets something else.
  HttpResponse answer_{200, {}, ""};
  fakes::RecordingServer server_;  // last: its connection threads end before answer_
};

// Each test gets its own scratch tree, relay and dispatcher, so recorded requests and stored
// secrets do not carry over from one test to the next. Within a test they do add up over the runs.
class AgentOneShotTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    // The working directories lie one and two levels below the slot directory, so a command has to
    // find the slot's name among the parents of its path. The third directory has no such parent.
    slot2_ = root_ / "tolvo-slot-2" / "src";
    slot3_ = root_ / "tolvo-slot-3" / "a" / "b";
    outside_ = root_ / "elsewhere";
    for (const fs::path& dir : {slot2_, slot3_, outside_}) fs::create_directories(dir);
    // The relay is started here, while the dispatcher starts in its own constructor. A fatal
    // failure in SetUp keeps the test body from running.
    ASSERT_TRUE(relay_.start().has_value());
  }

  // Run in `dir` with the scratch directory as home.
  Outcome tolvo(const fs::path& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), TOLVO_BINARY);
    // With the scratch directory as HOME, a secret written by one run is there for the next, and
    // the real home is left alone.
    return e2e::Child({.argv = std::move(args), .cwd = dir, .output_dir = root_, .env = {"HOME=" + root_.string()}})
        .outcome();
  }

  // The failing run printed the "Error:" line and, last, the text alone.
  static void expect_failure(const Outcome& run, const std::string& message) {
    // The message is looked for behind "Error: " and again as the very end of stderr with a
    // newline added. A message that already ends in a newline, such as a passed-on response body,
    // must therefore be followed by a second one.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Error: " + message), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with(message + "\n")) << run.err;
  }

  // The text holds the path of outside_, so it fits only commands that were run there.
  std::string not_in_slot() const {
    return "not inside a tolvo-slot-N worktree (current path: " + outside_.string() + ")";
  }

  // A URL on which nothing listens any more.
  static std::string closed_url() {
    // Port 0 gets a free port from the kernel. Its number is read while the server still holds it,
    // and the server is gone once the function returns.
    HttpServer server;
    EXPECT_TRUE(server.listen("127.0.0.1", 0).has_value());
    return "http://127.0.0.1:" + std::to_string(server.port());
  }

  e2e::TempDir scratch_{"tolvo-oneshot"};
  // Initialised from scratch_, which must therefore be declared before it.
  const fs::path root_ = scratch_.path();
  fs::path slot2_, slot3_, outside_;
  fakes::FakeRelay relay_;
  FakeDispatcher dispatcher_;
};

// Inside a slot, a URL whose path is /wakeup carries the slot's secret (the
// one its listener registers with), made by register when missing; outside
// a slot the URL goes as given.
TEST_F(AgentOneShotTest, RegisterAndDeregisterSendTheRegistration) {
  const std::string url = "http://127.0.0.1:20000/wakeup";
  // The two trailing words must be ignored and not make the command fail.
  Outcome reg = tolvo(slot2_, {"agent", "register", "--relay", relay_.base_url(), "--issue", "12",
                           "--url", url, "extra", "words"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  // The secret is printed as "***", although the request carries it in full.
  EXPECT_EQ(reg.out,
            "registered: relay=" + relay_.base_url() + " repo=quarnell/tolvo url=" + url + "/***\n");
  // The output hides the secret, so the test reads it from the file under the scratch home and
  // builds the expected bodies from it.
  const std::string secret = e2e::slurp(root_ / ".config/tolvo/wakeup-secret-tolvo-slot-2");
  ASSERT_EQ(secret.size(), 32u);

  // This run must find the secret the first one stored: its body is compared below with the very
  // text that register sent.
  Outcome inside = tolvo(slot2_, {"agent", "deregister", "--relay", relay_.base_url(), "--issue", "12",
                                  "--url", url});
  ASSERT_EQ(inside.status, 0) << inside.err;
  // Outside a worktree the repository is named by flag. The URL gets no secret, so it is printed
  // without the "***".
  Outcome dereg = tolvo(outside_, {"agent", "deregister", "--relay", relay_.base_url(), "--repo",
                               "o/r", "--branch", "main", "--url", url});
  ASSERT_EQ(dereg.status, 0) << dereg.err;
  EXPECT_EQ(dereg.out, "deregistered: relay=" + relay_.base_url() + " repo=o/r url=" + url + "\n");

  auto requests = relay_.requests_to("/register");
  ASSERT_EQ(requests.size(), 3u);
  // Bodies are compared as whole strings, so key order counts, and the issue must be the number 12
  // and not "12".
  const std::string registered = R"({"repo":"quarnell/tolvo","issue":12,"url":")" + url + "/" + secret + "\"}";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, registered);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, registered);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].body, R"({"repo":"o/r","branch":"main","url":")" + url + "\"}");
}

TEST_F(AgentOneShotTest, RegisterChecksItsFlagsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case shows that --all does not stand in for an issue or branch. The bare deregister
  // lacks a URL too, and must complain about the missing issue or branch first.
  const std::vector<Case> cases = {
      {{"register", "--all", "--url", "http://127.0.0.1:1/w"},
       "one of --issue or --branch is required"},
      {{"deregister"}, "one of --issue or --branch is required"},
      {{"register", "--issue", "12"}, "--url is required for register"},
      {{"deregister", "--branch", "main"}, "--url is required for deregister"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"agent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A working relay is always given, so the missing flag is the only reason to fail.
    args.insert(args.end(), {"--relay", relay_.base_url()});
    SCOPED_TRACE(c.message);
    expect_failure(tolvo(slot2_, args), c.message);
  }
  // Holds for the four runs together: had one sent its request before checking, the relay would
  // have recorded it.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(AgentOneShotTest, RelayFailuresAreWrapped) {
  relay_.respond_with(404, "no such registration\n");
  const std::vector<std::string> flags = {"--relay", relay_.base_url(), "--issue", "3", "--url",
                                          "http://127.0.0.1:1/w"};
  std::vector<std::string> reg = {"agent", "register"}, dereg = {"agent", "deregister"};
  reg.insert(reg.end(), flags.begin(), flags.end());
  dereg.insert(dereg.end(), flags.begin(), flags.end());
  // The relay's body is passed on with its own newline, so stderr must end in two.
  expect_failure(tolvo(slot2_, reg), "registering: relay returned HTTP 404: no such registration\n");
  expect_failure(tolvo(slot2_, dereg),
                 "deregistering: relay returned HTTP 404: no such registration\n");
}

TEST_F(AgentOneShotTest, SlotInfoPrintsNameAndPort) {
  // The slot is found two levels above the working directory, and extra words change nothing in
  // the output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agent", "slot-info"},
        std::vector<std::string>{"agent", "slot-info", "extra", "words"}}) {
    Outcome run = tolvo(slot3_, args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "slot=tolvo-slot-3\nport=20001\n");
  }
  expect_failure(tolvo(outside_, {"agent", "slot-info"}), not_in_slot());
}

TEST_F(AgentOneShotTest, DoneFreesTheSlot) {
  Outcome detected = tolvo(slot2_, {"agent", "done", "--dispatcher-url", dispatcher_.url()});
  ASSERT_EQ(detected.status, 0) << detected.err;
  EXPECT_EQ(detected.out, "slot tolvo-slot-2 marked free\n");

  // A name given with --slot needs neither a worktree nor the tolvo-slot-N form.
  Outcome named = tolvo(outside_, {"agent", "done", "--slot", "s9", "--dispatcher-url", dispatcher_.url()});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "slot s9 marked free\n");

  auto requests = dispatcher_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/slot/free");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"slot":"tolvo-slot-2"})");
  EXPECT_EQ(requests[1].body, R"({"slot":"s9"})");
}

TEST_F(AgentOneShotTest, DoneFailures) {
  expect_failure(tolvo(outside_, {"agent", "done", "--dispatcher-url", dispatcher_.url()}),
                 "--slot not set and could not auto-detect from path: " + not_in_slot());
  // Has to come before the next runs, since the dispatcher keeps every request it gets, also those
  // it answers with 404.
  EXPECT_TRUE(dispatcher_.requests().empty());

  dispatcher_.answer(HttpResponse::text(404, "unknown slot"));
  expect_failure(tolvo(slot2_, {"agent", "done", "--dispatcher-url", dispatcher_.url()}),
                 "notifying dispatcher: HTTP 404: unknown slot\n");

  // Dispatcher down: the transport error, wrapped.
  const std::string down = closed_url();
  // The wording of a transport error is not pinned down, so expect_failure does not fit; only the
  // prefix and the full URL are checked.
  Outcome run = tolvo(slot2_, {"agent", "done", "--dispatcher-url", down});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: notifying dispatcher: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(down + "/slot/free"), std::string::npos) << run.err;
}

TEST_F(AgentOneShotTest, OpenedPrReadsTheNumberLikeAScan) {
  // The prefix chooses the base: 0x10 is 16 and 010 is octal 8. An underscore between digits is
  // skipped, and reading stops at the first character that does not fit, so 180abc gives 180.
  const std::vector<std::pair<std::string, int>> cases = {
      {"180", 180}, {"180abc", 180}, {"0x10", 16}, {"010", 8}, {"1_000", 1000}};
  for (const auto& [argument, number] : cases) {
    SCOPED_TRACE(argument);
    Outcome run = tolvo(slot2_, {"agent", "opened-pr", argument, "--dispatcher-url", dispatcher_.url()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The number as understood is printed, not the argument: 010 is reported as #8.
    EXPECT_EQ(run.out, "slot tolvo-slot-2 recorded opened PR #" + std::to_string(number) + "\n");
    auto requests = dispatcher_.requests();
    ASSERT_FALSE(requests.empty());
    // Requests pile up over the loop, so the last one belongs to this case.
    EXPECT_EQ(requests.back().path, "/slot/opened-pr");
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
    EXPECT_EQ(requests.back().body,
              R"({"pr":)" + std::to_string(number) + R"(,"slot":"tolvo-slot-2"})");
  }
}

TEST_F(AgentOneShotTest, OpenedPrRejectsBadNumbersAndMissingSlot) {
  // The "--" ends the flags, so that -4 is read as the number and not as an option. The message
  // quotes the argument without it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"0"}, "0"}, {{"--", "-4"}, "-4"}, {{"abc"}, "abc"}};
  for (const auto& [args, shown] : cases) {
    std::vector<std::string> argv = {"agent", "opened-pr", "--dispatcher-url", dispatcher_.url()};
    argv.insert(argv.end(), args.begin(), args.end());
    expect_failure(tolvo(slot2_, argv), "pr must be a positive integer, got \"" + shown + "\"");
  }
  // The slot is looked for before the number.
  expect_failure(
      tolvo(outside_, {"agent", "opened-pr", "abc", "--dispatcher-url", dispatcher_.url()}),
      "--slot not set and could not auto-detect from path: " + not_in_slot());
  // Covers the bad numbers and the missing slot alike: neither may reach the dispatcher.
  EXPECT_TRUE(dispatcher_.requests().empty());
}

TEST_F(AgentOneShotTest, OpenedPrFailures) {
  dispatcher_.answer(HttpResponse::text(404, "unknown slot"));
  // A refusal is not prefixed.
  expect_failure(tolvo(slot2_, {"agent", "opened-pr", "7", "--slot", "s9", "--dispatcher-url",
                                dispatcher_.url()}),
                 "HTTP 404: unknown slot\n");

  // Unlike the refusal above, a failed connection does carry the "notifying dispatcher: " prefix;
  // the done command puts it on both.
  Outcome run = tolvo(slot2_, {"agent", "opened-pr", "7", "--dispatcher-url", closed_url()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: notifying dispatcher: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tolvo
