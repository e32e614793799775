// `tolvo dispatcher status` against a real `dispatcher run` on loopback whose
// state file holds busy slots (forge and chat), a free one and a queue.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
    port_ = e2e::free_port();
    ASSERT_TRUE(relay_.start());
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
    slot3_.healthz_status(503);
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

    service_ = std::make_unique<Child>(command(
        {"dispatcher", "run", "--relay", relay_.base_url(), "--forgejo-url", forgejo_.url(),
         "--port", std::to_string(port_), "--state-file", (base_ / "state.json").string(),
         "--slot", "tolvo-slot-1=" + slot1_.url(), "--slot", "tolvo-slot-2=" + slot2_.url(),
         "--slot", "tolvo-slot-3=" + slot3_.url(), "--slot-token", "tolvo-slot-1=slot-secret",
         "--forgejo-token", "ftok-secret"}));
    const HttpClient client(std::chrono::seconds(2));
    const std::string healthz = "http://127.0.0.1:" + std::to_string(port_) + "/healthz";
    ASSERT_TRUE(e2e::eventually([&] {
      if (!service_->running()) return true;
      auto answer = client.get(healthz);
      return answer && answer->status == 200;
    }));
    ASSERT_TRUE(service_->running()) << service_->err();
  }

  e2e::TempDir scratch_{"tolvo-status"};
  const fs::path base_ = scratch_.path();
  int port_ = 0;
  int columns_ = 100;
  fakes::FakeRelay relay_;
  fakes::FakeForgejo forgejo_{{"quarnell/tolvo"}};
  fakes::FakeSlot slot1_{"tolvo-slot-1"};
  fakes::FakeSlot slot2_{"tolvo-slot-2"};
  fakes::FakeSlot slot3_{"tolvo-slot-3"};
  std::unique_ptr<Child> service_;
};

TEST_F(DispatcherStatusE2E, TableShowsSlotsInNameOrderThenTheQueue) {
  start_with_state();
  Outcome run = status();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto rows = cells(run.out);
  ASSERT_EQ(rows.size(), 9u) << run.out;
  using Row = std::vector<std::string>;
  EXPECT_EQ(rows[0], (Row{"SLOT", "STATE", "WORK", "FOR", "PR"}));
  ASSERT_EQ(rows[1].size(), 5u) << run.out;
  ASSERT_EQ(rows[2].size(), 5u) << run.out;
  EXPECT_EQ((Row{rows[1][0], rows[1][1], rows[1][2], rows[1][4]}),
            (Row{"tolvo-slot-1", "busy", "quarnell/tolvo#12", "-"}));
  EXPECT_EQ((Row{rows[2][0], rows[2][1], rows[2][2], rows[2][4]}),
            (Row{"tolvo-slot-2", "busy", "!dev:fake.test", "-"}));
  for (int r : {1, 2}) EXPECT_TRUE(std::regex_match(rows[r][3], std::regex("2h0[0-9]m"))) << rows[r][3];
  EXPECT_EQ(rows[3], (Row{"tolvo-slot-3", "free", "-", "-", "#7"}));
  EXPECT_EQ(rows[4], (Row{""}));
  EXPECT_EQ(rows[5], (Row{"Queue: 2 waiting"}));
  EXPECT_EQ(rows[6], (Row{"#", "FROM", "WAITING", "INTENT"}));
  ASSERT_EQ(rows[7].size(), 4u) << run.out;
  EXPECT_TRUE(std::regex_match(rows[7][2], std::regex("2h0[0-9]m"))) << rows[7][2];
  EXPECT_EQ((Row{rows[7][0], rows[7][1], rows[7][3]}),
            (Row{"1", "quarnell/tolvo#20", "fix the flaky test"}));
  // A line break in an intent stays inside its row; an entry saved without a
  // queued time shows none.
  EXPECT_EQ(rows[8], (Row{"2", "!ops:fake.test", "-", "summarise the thread"}));
  EXPECT_EQ(run.out.find("slot-secret"), std::string::npos);
}

TEST_F(DispatcherStatusE2E, LongIntentIsCutToTheTerminalWidth) {
  columns_ = 60;
  const std::string intent(200, 'x');
  start_with_state(intent);
  Outcome run = status();
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  bool seen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("1 ")) {
      seen = true;
      EXPECT_TRUE(line.ends_with("x\u2026")) << line;
      // The ellipsis is three bytes and one column.
      EXPECT_EQ(line.size() - 2, 60u) << line;
    }
  }
  EXPECT_TRUE(seen) << run.out;
}

TEST_F(DispatcherStatusE2E, JsonHoldsSlotsAndQueueForScripts) {
  start_with_state();
  Outcome run = status({"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto parsed = decode(run.out);
  ASSERT_TRUE(parsed) << run.out;
  EXPECT_EQ((*parsed)["slots"]["queue_length"], 2);
  EXPECT_EQ((*parsed)["slots"]["slots"]["tolvo-slot-1"]["assigned_issue"], 12);
  EXPECT_EQ((*parsed)["slots"]["slots"]["tolvo-slot-3"]["opened_pr"], 7);
  ASSERT_EQ((*parsed)["queue"].size(), 2u);
  EXPECT_EQ((*parsed)["queue"][1]["evt"]["matrix_room_id"], "!ops:fake.test");
  EXPECT_TRUE(run.out.ends_with("}\n"));
  EXPECT_EQ(run.out.find("slot-secret"), std::string::npos);
  EXPECT_EQ(run.out.find("ftok-secret"), std::string::npos);
}

TEST_F(DispatcherStatusE2E, NothingListeningIsOneClearErrorAndStatusOne) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    Outcome run = status(extra);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    const std::string message = "no dispatcher answers at " + base + ": Get \"" + base +
                                "/slots\": dial tcp 127.0.0.1:" + std::to_string(port_) +
                                ": connect: connection refused";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Error: " + message + "\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
  }
}

}  // namespace
}  // namespace tolvo
