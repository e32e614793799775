// `tolvo dispatcher status` against a real `dispatcher run` on loopback whose
// state file holds busy slots (forge and chat), a free one and a queue.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "fakes/forgejo.hpp"
#include "fakes/relay.hpp"
#include "fakes/slot.hpp"
#include "platform/http_client.hpp"
#include "support/e2e_support.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::Child;
using e2e::Outcome;

// The cells of each line of a table printed with two or more blanks between
// columns.
std::vector<std::vector<std::string>> cells(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    static const std::regex gap("  +");
    for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it)
      row.push_back(*it);
    rows.push_back(row);
  }
  return rows;
}

class DispatcherStatusE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.empty());
    ASSERT_TRUE(relay_.start());
    slot3_.healthz_status(503);
  }
  void TearDown() override {
    service_.reset();
    relay_.stop();
  }

  e2e::ChildOptions command(std::vector<std::string> args) const {
    args.insert(args.begin(), TOLVO_BINARY);
    return {.argv = std::move(args),
            .output_dir = base_,
            .env = {"HOME=" + base_.string(), "COLUMNS=" + std::to_string(columns_),
                    "TOLVO_CREDENTIALS_PATH=" + (base_ / "credentials.json").string()},
            .env_drop = {"FORGEJO_TOKEN=", "MATRIX_TOKEN=", "MATRIX_BOT_TOKEN=", "MATRIX_SYNC_TOKEN="}};
  }

  Outcome status(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"dispatcher", "status", "--dispatcher-port",
                                     std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Child(command(args)).outcome();
  }

  // Slot 1 busy on a forge issue, slot 2 busy with chat work, slot 3 free with
  // the pull request it opened; two requests wait. Slot 3's listener fails its
  // identity check, so that the queue is not drained into it.
  void start_with_state(const std::string& long_intent = "fix the flaky test") {
    const auto two_hours_ago = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - std::chrono::hours(2) - std::chrono::seconds(20));
    const std::string since = format_rfc3339(Timestamp{two_hours_ago});
    OrderedJson state = {
        {"slots",
         {{"tolvo-slot-1",
           {{"status", "busy"}, {"assigned_issue", 12}, {"assigned_repo", "quarnell/tolvo"},
            {"assigned_at", since}}},
          {"tolvo-slot-2",
           {{"status", "busy"}, {"assigned_room", "!dev:fake.test"}, {"assigned_at", since}}},
          {"tolvo-slot-3",
           {{"status", "free"}, {"assigned_at", "0001-01-01T00:00:00Z"}, {"opened_pr", 7}}}}},
        {"queue",
         {{{"evt", {{"event", "issue_comment"}, {"repo", "quarnell/tolvo"}, {"issue", 20}}},
           {"intent", long_intent},
           {"queued_at", since}},
          {{"evt", {{"event", "matrix_message"}, {"matrix_room_id", "!ops:fake.test"}}},
           {"intent", "summarise\nthe thread"}}}}};
    std::ofstream(base_ / "state.json") << encode(state, 2);

    std::vector<std::string> args = {
        "dispatcher", "run", "--relay", relay_.base_url(), "--forgejo-url",
        forgejo_url_.empty() ? forgejo_.url() : forgejo_url_,
        "--port", "0", "--state-file", (base_ / "state.json").string(),
        "--slot", "tolvo-slot-1=" + slot1_.url(), "--slot", "tolvo-slot-2=" + slot2_.url(),
        "--slot", "tolvo-slot-3=" + (slot3_url_.empty() ? slot3_.url() : slot3_url_), "--slot-token", "tolvo-slot-1=slot-secret",
        "--forgejo-token", "ftok-secret"};
    args.insert(args.end(), run_flags_.begin(), run_flags_.end());
    service_ = std::make_unique<Child>(command(args));
    port_ = service_->wait_ready(e2e::dispatcher_ready_line);
    ASSERT_NE(port_, 0) << service_->err();
  }

  // Once the queue's drain has tried slot 3 and found it takes no work.
  void wait_until_slot3_refused() {
    Outcome run;
    ASSERT_TRUE(e2e::eventually([&] {
      run = status({"--json"});
      auto parsed = decode(run.out);
      return parsed && (*parsed)["slots"][2].value("reachable", "") != "yes";
    })) << run.out << run.err;
  }

  e2e::TempDir scratch_{"tolvo-status"};
  const fs::path base_ = scratch_.path();
  int port_ = 0;  // the port of the dispatcher last started
  int columns_ = 100;
  std::string forgejo_url_;  // empty: the stand-in's
  std::string slot3_url_;    // empty: slot3_'s
  std::vector<std::string> run_flags_;  // more flags for `dispatcher run`
  fakes::FakeRelay relay_;
  fakes::FakeForgejo forgejo_{{"quarnell/tolvo"}};
  fakes::FakeSlot slot1_{"tolvo-slot-1"};
  fakes::FakeSlot slot2_{"tolvo-slot-2"};
  fakes::FakeSlot slot3_{"tolvo-slot-3"};
  std::unique_ptr<Child> service_;
};

TEST_F(DispatcherStatusE2E, TableShowsTheDispatcherThenSlotsInNameOrderThenTheQueue) {
  start_with_state();
  wait_until_slot3_refused();
  Outcome run = status();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto rows = cells(run.out);
  ASSERT_EQ(rows.size(), 18u) << run.out;
  using Row = std::vector<std::string>;
  EXPECT_TRUE(rows[0][0].starts_with("dispatcher ")) << run.out;
  EXPECT_TRUE(std::regex_match(run.out.substr(run.out.find("\nrelay:")), std::regex("\nrelay: +ok [0-9]+s ago\n[^]*")))
      << run.out;
  // Asked at start whose the dispatcher's token is.
  EXPECT_TRUE(std::regex_match(rows[2][0], std::regex("forgejo: ok [0-9]+s ago"))) << run.out;
  EXPECT_EQ(rows[5], (Row{"SLOT", "STATE", "REACHABLE", "WORK", "SINCE", "PR", "INTENT"}));
  ASSERT_EQ(rows[6].size(), 7u) << run.out;
  ASSERT_EQ(rows[7].size(), 7u) << run.out;
  EXPECT_EQ((Row{rows[6][0], rows[6][1], rows[6][3], rows[6][5]}),
            (Row{"tolvo-slot-1", "busy", "quarnell/tolvo#12", "-"}));
  EXPECT_EQ((Row{rows[7][0], rows[7][1], rows[7][3], rows[7][5]}),
            (Row{"tolvo-slot-2", "busy", "!dev:fake.test", "-"}));
  for (int r : {6, 7}) EXPECT_TRUE(std::regex_match(rows[r][4], std::regex("2h0[0-9]m"))) << rows[r][4];
  // The pull request a free slot opened earlier is not its current work; a
  // free slot that takes no work says why, so a waiting queue is explained.
  EXPECT_EQ(rows[8], (Row{"tolvo-slot-3", "free", "no", "-", "-", "-", "-"}));
  EXPECT_EQ(rows[10], (Row{"Not taking work:"}));
  EXPECT_EQ(rows[11], (Row{"SLOT", "WHY"}));
  EXPECT_EQ(rows[12], (Row{"tolvo-slot-3", "healthz returned 503"}));
  EXPECT_EQ(rows[14], (Row{"Queue: 2 waiting"}));
  EXPECT_EQ(rows[15], (Row{"#", "FROM", "WAITING", "INTENT"}));
  ASSERT_EQ(rows[16].size(), 4u) << run.out;
  EXPECT_TRUE(std::regex_match(rows[16][2], std::regex("2h0[0-9]m"))) << rows[16][2];
  EXPECT_EQ((Row{rows[16][0], rows[16][1], rows[16][3]}),
            (Row{"1", "quarnell/tolvo#20", "fix the flaky test"}));
  // A line break in an intent stays inside its row; an entry saved without a
  // queued time shows none.
  EXPECT_EQ(rows[17], (Row{"2", "!ops:fake.test", "-", "summarise the thread"}));
  EXPECT_EQ(run.out.find("slot-secret"), std::string::npos);
}

TEST_F(DispatcherStatusE2E, PipedOutputKeepsLongIntentsWhole) {
  columns_ = 60;
  const std::string intent(200, 'x');
  start_with_state(intent);
  Outcome run = status();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(intent + "\n"), std::string::npos) << run.out;
}

TEST_F(DispatcherStatusE2E, JsonHasItsOwnStableShapeWithoutZeroTimes) {
  start_with_state();
  Outcome run = status({"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto parsed = decode(run.out);
  ASSERT_TRUE(parsed) << run.out;
  const auto& status = *parsed;
  EXPECT_TRUE(status["version"].is_string());
  EXPECT_TRUE(status["uptime_seconds"].is_number_integer());
  EXPECT_EQ(status["relay"]["registered"], true);
  EXPECT_EQ(status["forgejo"]["ok"], true);  // asked at start whose the dispatcher's token is
  EXPECT_EQ(status["own_accounts"]["known"], true);
  EXPECT_FALSE(status["own_accounts"].contains("error"));
  ASSERT_EQ(status["slots"].size(), 3u);
  EXPECT_EQ(status["slots"][0]["name"], "tolvo-slot-1");
  EXPECT_EQ(status["slots"][0]["state"], "busy");
  EXPECT_EQ(status["slots"][0]["issue"], 12);
  EXPECT_TRUE(status["slots"][0]["since"].is_string());
  EXPECT_EQ(status["slots"][2]["state"], "free");
  EXPECT_FALSE(status["slots"][2].contains("pr"));
  EXPECT_FALSE(status["slots"][2].contains("since"));
  ASSERT_EQ(status["queue"].size(), 2u);
  EXPECT_EQ(status["queue"][0]["position"], 1);
  EXPECT_EQ(status["queue"][1]["room"], "!ops:fake.test");
  EXPECT_FALSE(status["queue"][1].contains("queued_at"));
  EXPECT_TRUE(status["refusals"].is_array());
  EXPECT_EQ(run.out.find("0001-01-01"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("}\n"));
  EXPECT_EQ(run.out.find("slot-secret"), std::string::npos);
  EXPECT_EQ(run.out.find("ftok-secret"), std::string::npos);
}

// A listener that is down, unhealthy or answers as another slot shows as not
// reachable, with the reason, while the work it could take waits.
TEST_F(DispatcherStatusE2E, SlotsThatTakeNoWorkSayWhy) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reachable;
    std::string why;  // part of the reason
  };
  const Case cases[] = {
      {"unhealthy", [] {}, "no", "healthz returned 503"},
      {"nothing listening", [this] { slot3_url_ = "http://127.0.0.1:1"; }, "no",
       "connection refused"},
      {"another slot answers",
       [this] {
         slot3_.healthz_status(200);
         slot3_.report_name("tolvo-slot-9");
       },
       "wrong_slot", "tolvo-slot-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    slot3_url_.clear();
    c.arrange();
    start_with_state();
    wait_until_slot3_refused();
    Outcome run = status({"--json"});
    auto parsed = decode(run.out);
    ASSERT_TRUE(parsed) << run.out;
    const auto& slot = (*parsed)["slots"][2];
    EXPECT_EQ(slot["state"], "free");
    EXPECT_EQ(slot["reachable"], c.reachable);
    EXPECT_THAT(slot.value("unreachable_why", ""), ::testing::HasSubstr(c.why));
    EXPECT_EQ((*parsed)["queue"].size(), 2u);
    EXPECT_THAT(status().out, ::testing::HasSubstr("Not taking work:"));
  }
}

// A request refused because Forgejo could not be asked leaves a trace
// outside the log: the failed contact and the refusal with its reason, both
// when the comment is confirmed with Forgejo and when only the commenter's
// permission is asked (--trust-events).
TEST_F(DispatcherStatusE2E, UnreachableForgejoShowsAsAFailedContactAndARefusal) {
  struct Case {
    std::vector<std::string> flags;
    std::string why;  // how the refusal's reason starts
  };
  const Case cases[] = {
      {{}, "listing the issue's comments: "},
      // Events believed as sent: the dispatcher's own account, asked at
      // start, is not known either.
      {{"--trust-events"}, "the account of the dispatcher's Forgejo token is not known yet: "},
  };
  forgejo_url_ = "http://127.0.0.1:1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    service_.reset();
    run_flags_ = c.flags;
    start_with_state();
    const HttpClient client(std::chrono::seconds(10));
    auto posted = client.post_json("http://127.0.0.1:" + std::to_string(port_) + "/wakeup",
                                   R"({"event":"issue_comment","repo":"quarnell/tolvo","issue":5,)"
                                   R"("user":"alice","comment":"/claude fix it"})");
    ASSERT_TRUE(posted) << posted.error().message();
    Outcome run;
    ASSERT_TRUE(e2e::eventually([&] {
      run = status({"--json"});
      return run.out.find("\"refusals\":[{") != std::string::npos;
    })) << run.out << run.err;
    auto parsed = decode(run.out);
    ASSERT_TRUE(parsed) << run.out;
    EXPECT_EQ((*parsed)["forgejo"]["ok"], false);
    EXPECT_THAT((*parsed)["forgejo"]["error"].get<std::string>(), ::testing::HasSubstr("connection refused"));
    const auto& refusal = (*parsed)["refusals"][0];
    EXPECT_EQ(refusal["who"], "user \"alice\" on repo \"quarnell/tolvo\"");
    EXPECT_THAT(refusal["why"].get<std::string>(), ::testing::StartsWith(c.why));
    EXPECT_THAT(refusal["why"].get<std::string>(), ::testing::HasSubstr("connection refused"));

    Outcome table = status();
    EXPECT_THAT(table.out, ::testing::HasSubstr("forgejo: failed "));
    EXPECT_THAT(table.out, ::testing::HasSubstr("Refused (newest first):"));
  }
}

TEST_F(DispatcherStatusE2E, NothingListeningIsOneClearErrorAndStatusOne) {
  port_ = e2e::free_port();  // no dispatcher started: nobody listens there
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    Outcome run = status(extra);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    const std::string message = "no dispatcher answers at " + base + ": Get \"" + base +
                                "/status\": dial tcp 127.0.0.1:" + std::to_string(port_) +
                                ": connect: connection refused";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Error: " + message + "\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
  }
}

}  // namespace
}  // namespace tolvo
