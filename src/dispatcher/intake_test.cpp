/*
 * Drives a dispatcher through the test harness with forge events and slot calls, then checks what
 * came out: the answers, the log lines, the slot and queue snapshots, the comments posted to the
 * fake forge, the messages that reached the fake slots and the saved state. Each test builds its
 * own Harness, so no slot, log or queue carries over from one test to the next. Within a test the
 * order of requests matters, since a later one meets the slots as the earlier ones left them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dispatcher_harness.hpp"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using test_support::forgejo_token;
using test_support::Harness;
using test_support::HarnessOptions;
using test_support::slot_name;

// What /wakeup answers, and that a refused or ignored request changes nothing.
TEST(Wakeup, BadInputAnswersAndChangesNothing) {
  // One request and all that it may cause. A row with an empty `log` fails if any line is logged,
  // even when status and answer are right.
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    std::string answer;
    std::string log;  // the only line logged; empty: none
  };
  // Puts the body above the size limit, which lies between the two sizes used in this test: these
  // 70000 characters end in "invalid JSON", while the 60000 sent after the loop are accepted.
  const std::string big_comment(70000, 'x');
  // The rows go from a wrong method (405), over bodies that do not parse or hold a field of the
  // wrong type (400), to readable events that call for no action (200 and an empty answer). `null`
  // belongs to the last group: it reads as an event whose type is empty. Keys match in any letter
  // case, and extra ones such as "x" and "extra" are passed over.
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405, "method not allowed\n", ""},
      {"PUT", "PUT", R"({"event":"issue_comment"})", 405, "method not allowed\n", ""},
      {"over the limit", "POST",
       R"({"event":"issue_comment","repo":"o/r","issue":1,"comment":"/claude )" + big_comment + "\"}",
       400, "invalid JSON\n", ""},
      {"array", "POST", "[1,2]", 400, "invalid JSON\n", ""},
      {"string", "POST", "\"issue_comment\"", 400, "invalid JSON\n", ""},
      {"syntax", "POST", "{\"event\":", 400, "invalid JSON\n", ""},
      {"empty", "POST", "", 400, "invalid JSON\n", ""},
      {"issue as text", "POST", R"({"event":"issue_comment","repo":"o/r","issue":"5","comment":"/claude x"})",
       400, "invalid JSON\n", ""},
      {"source as text", "POST", R"({"event":"matrix_message","matrix_source":"yes"})", 400, "invalid JSON\n", ""},
      {"null", "POST", "null", 200, "", "dispatcher: ignoring event type \"\""},
      {"unknown event", "POST", R"({"event":"push","repo":"o/r"})", 200, "",
       "dispatcher: ignoring event type \"push\""},
      {"action_run", "POST", R"({"event":"action_run","repo":"o/r","branch":"main","status":"failure","x":1})",
       200, "", "dispatcher: action_run event repo=o/r branch=main status=failure (no action)"},
      {"case-mixed keys", "POST", R"({"Event":"action_run","REPO":"o/r","Branch":"b","status":"ok"})", 200, "",
       "dispatcher: action_run event repo=o/r branch=b status=ok (no action)"},
      {"comment without command", "POST",
       R"({"event":"issue_comment","repo":"o/r","issue":5,"comment":"looks good","extra":{"a":[1]}})", 200,
       "", ""},
  };
  // One harness serves all rows, so the checks after the loop cover the whole table: a single row
  // that saved state, posted a comment or woke a slot would show there.
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows from row to row, so each row is judged by how many lines it adds, not by the
    // total.
    const auto lines_before = h.logs.lines().size();
    auto response = h.send(c.method, "/wakeup", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    const auto lines = h.logs.lines();
    if (c.log.empty()) {
      EXPECT_EQ(lines.size(), lines_before);
    } else {
      // An ASSERT, because back() below needs at least one line to exist.
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_EQ(lines.back(), c.log);
    }
    EXPECT_EQ(h.send("GET", "/healthz").status, 200);  // still serving
  }
  // No state text at all means that nothing was saved, not even for the events answered with 200.
  EXPECT_FALSE(h.state_text());
  EXPECT_TRUE(h.forgejo.comments().empty());
  for (auto& fake : h.fakes) EXPECT_TRUE(fake->messages().empty());
  // A large body below the limit is read whole.
  ASSERT_EQ(h.comment("o/r", 9, "/claude " + std::string(60000, 'y')).status, 200);
  EXPECT_TRUE(h.busy_on("o/r", 9));
}

TEST(Wakeup, BlankCommandGetsDefaultIntent) {
  Harness h;
  ASSERT_EQ(h.comment("o/r", 5, "/claude").status, 200);
  // busy_on gives an optional slot name. The dereference relies on the comment above having taken
  // a slot, as an idle dispatcher does at once for a new issue.
  const auto slot = *h.busy_on("o/r", 5);
  EXPECT_EQ(h.fake(slot).parsed_messages().at(0)["intent"], "(no specific instructions)");
}

TEST(Stop, StopCommandStopsTheWorkingSlot) {
  HarnessOptions options;
  options.slot_tokens = {"slot-token-1", "slot-token-2"};
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 5, "/claude go").status, 200);
  const auto slot = *h.busy_on("o/r", 5);
  // Gives the slot a pull request, so that the check for OpenedPR 0 below proves that the stop
  // cleared it.
  ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":")" + slot + R"(","pr":40})").status, 200);
  // Read before the stop, to show that the stop clears the assignment but leaves its time as it
  // was, both in the snapshot and in the saved state.
  const auto assigned_at = h.dispatcher->slot_snapshot().at(slot).AssignedAt;
  ASSERT_EQ(h.comment("o/r", 5, "/claude stop").status, 200);
  h.dispatcher->wait_idle();
  // Compared as text, so key order and spacing count as well. The assignment went to the slot
  // first, which makes the stop its last message.
  EXPECT_EQ(h.fake(slot).messages().back(), R"({"event":"stop","issue":5,"repo":"o/r"})");
  const auto state = h.dispatcher->slot_snapshot().at(slot);
  EXPECT_EQ(state.Status, "free");
  EXPECT_EQ(state.AssignedIssue, 0);
  EXPECT_EQ(state.AssignedRepo, "");
  EXPECT_EQ(state.OpenedPR, 0);
  EXPECT_EQ(state.AssignedAt, assigned_at);
  EXPECT_TRUE(h.logs.has("dispatcher: slot " + slot + " marked free after stop"));
  const auto comments = h.forgejo.comments();
  EXPECT_EQ(comments.back().body, "Stopping work on this issue.");
  EXPECT_EQ(comments.back().token, forgejo_token);
  // Decoded from the saved text rather than taken from the snapshot: the freed slot must have
  // reached the state file too.
  auto saved = decode_state(*h.state_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->slots[slot].status, "free");
  EXPECT_EQ(saved->slots[slot].assigned_at, assigned_at);
}

TEST(Stop, NoBusySlotStillAcknowledges) {
  Harness h;
  // "cancel" is a stop command just like "stop", and the issue gets the same acknowledgement
  // although no slot works on it.
  ASSERT_EQ(h.comment("o/r", 8, "/claude cancel").status, 200);
  EXPECT_TRUE(h.logs.has("dispatcher: no busy slot found for stop: repo=o/r issue=8"));
  ASSERT_EQ(h.forgejo.comments().size(), 1u);
  EXPECT_EQ(h.forgejo.comments()[0].body, "Stopping work on this issue.");
  // The state file only remembers that the stop was acted on.
  auto saved = decode_state(h.state_text().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->acted_on.size(), 1u);
  EXPECT_TRUE(saved->queue.empty());
}

TEST(Stop, RefusedStopMessageStillFreesAndFailedAckIsLogged) {
  Harness h;
  ASSERT_EQ(h.comment("o/r", 5, "/claude go").status, 200);
  const auto slot = *h.busy_on("o/r", 5);
  // Both failures are set up only after the slot has its work, so that the assignment itself goes
  // through and just the stop meets them.
  h.fake(slot).wakeup_answer(500, "gone");
  h.forgejo.answer_with(403, "forbidden");
  ASSERT_EQ(h.comment("o/r", 5, "/claude stop").status, 200);
  EXPECT_TRUE(h.logs.has("dispatcher: stop signal to slot " + slot + " failed: slot returned HTTP 500: gone"));
  // The slot becomes free although it answered the stop with HTTP 500: the refusal is logged and
  // does not keep the slot busy.
  EXPECT_EQ(h.dispatcher->slot_snapshot().at(slot).Status, "free");
  EXPECT_TRUE(h.logs.has("dispatcher: post stop-ack comment failed: Forgejo returned HTTP 403: forbidden"));
}

// A closed pull request is matched against the repository and number a slot was assigned, not
// against the pull request it opened. With slots on 9 and 10, closing 9 frees the first and leaves
// the second busy, even though the second reported 9 as its own.
TEST(Stop, ClosedPullRequestStopsOnlyItsAssignment) {
  Harness h;
  ASSERT_EQ(h.comment("o/r", 9, "/claude a").status, 200);
  ASSERT_EQ(h.comment("o/r", 10, "/claude b").status, 200);
  const auto nine = *h.busy_on("o/r", 9);
  const auto ten = *h.busy_on("o/r", 10);
  // The slot on issue 10 opened pull request 9 earlier: it is not affected.
  ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":")" + ten + R"(","pr":9})").status, 200);
  // Counted before the close, because a closed pull request, unlike a stop comment, is not
  // acknowledged on the forge.
  const auto comments = h.forgejo.comments().size();
  ASSERT_EQ(h.close_pr("o/r", 9).status, 200);
  h.dispatcher->wait_idle();
  EXPECT_TRUE(h.logs.has("dispatcher: PR#9 merged in repo=o/r \u2014 stopping any assigned slot"));
  EXPECT_EQ(h.dispatcher->slot_snapshot().at(nine).Status, "free");
  EXPECT_EQ(h.fake(nine).messages().back(), R"({"event":"stop","issue":9,"repo":"o/r"})");
  EXPECT_EQ(h.dispatcher->slot_snapshot().at(ten).Status, "busy");
  EXPECT_EQ(h.forgejo.comments().size(), comments);
  // Another repository's pull request 10 stops nothing.
  ASSERT_EQ(h.close_pr("x/y", 10, "closed").status, 200);
  EXPECT_TRUE(h.logs.has("dispatcher: no busy slot found for stop: repo=x/y issue=10"));
  EXPECT_EQ(h.dispatcher->slot_snapshot().at(ten).Status, "busy");
}

// With the forge refusing every comment, four requests walk through the four kinds of
// acknowledgement: "a" takes the only slot, "b" follows up on the same issue, "c" has to queue and
// "d" updates the queued entry. The work goes on as if the comments had been posted.
TEST(Comments, FailuresAreLoggedAndChangeNothing) {
  HarnessOptions options;
  options.slots = 1;
  Harness h(options);
  // The spaces around "down" are there to be trimmed: the log lines below end in "down" alone.
  h.forgejo.answer_with(500, " down ");
  ASSERT_EQ(h.comment("o/r", 1, "/claude a").status, 200);
  ASSERT_EQ(h.comment("o/r", 1, "/claude b").status, 200);
  ASSERT_EQ(h.comment("o/r", 2, "/claude c").status, 200);
  ASSERT_EQ(h.comment("o/r", 2, "/claude d").status, 200);
  for (const char* line : {"dispatcher: post ack comment failed: Forgejo returned HTTP 500: down",
                           "dispatcher: post follow-up ack comment failed: Forgejo returned HTTP 500: down",
                           "dispatcher: post queued-ack comment failed: Forgejo returned HTTP 500: down",
                           "dispatcher: post queue-update-ack comment failed: Forgejo returned HTTP 500: down"})
    EXPECT_TRUE(h.logs.has(line)) << line << "\n" << h.logs.joined();
  EXPECT_EQ(h.busy_on("o/r", 1), slot_name(1));
  // One entry, not two: "c" and "d" are for the same issue, so the second changed the entry of the
  // first.
  EXPECT_EQ(h.dispatcher->queue_snapshot().size(), 1u);
  h.fake(slot_name(1)).done();
  // Freeing the only slot drains the queue. Issue 2 gets slot 1 even though the comment that
  // announces it fails as well.
  ASSERT_EQ(h.free_slot(slot_name(1)).status, 200);
  h.dispatcher->wait_idle();
  EXPECT_TRUE(h.logs.has("dispatcher: post queue-drain ack failed: Forgejo returned HTTP 500: down"));
  EXPECT_EQ(h.busy_on("o/r", 2), slot_name(1));
}

}  // namespace
}  // namespace tolvo
