/*
 * Drives a dispatcher through a harness of fake slots and checks where each request ends up: on a
 * free slot, on the slot already busy with the same issue, on the slot that opened the pull
 * request, in the queue, or dropped. A test first sets how the fakes answer, then sends a comment,
 * chat message or slot report, and compares the slot snapshot, the saved state file, the posted
 * comments and the log. Freeing a slot hands out queued work in the background, so tests call
 * wait_idle before looking at the outcome. The final test swaps the fakes for real listeners on
 * loopback ports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "agent/listener.hpp"
#include "support/dispatcher_harness.hpp"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::forgejo_token;
using test_support::Harness;
using test_support::HarnessOptions;
using test_support::slot_name;

const std::string picked = "Picked up by **";
const std::string em = " \u2014 ";

// Tokens count from 1 like the slot names, so with_tokens(2) yields slot-token-1 and slot-token-2,
// and a test can work out the expected token from the number at the end of a slot's name.
HarnessOptions with_tokens(int slots) {
  HarnessOptions options;
  options.slots = slots;
  for (int i = 1; i <= slots; ++i) options.slot_tokens.push_back("slot-token-" + std::to_string(i));
  return options;
}

TEST(DispatchMessage, KeysByKindOfRequest) {
  HarnessOptions options;
  // Only the first slot gets a token. The same issue sent to slot 2 below must therefore lack the
  // forgejo_token key altogether, not carry it empty.
  options.slot_tokens = {"tok-1"};
  options.matrix_bot_token = "bot-tok";
  options.start = false;
  Harness h(options);
  h.start();
  // The intent in the message comes from the first argument of dispatchMsg, not from the comment
  // text here: "/claude x" shows up in neither expected string.
  wakeupEvent issue{"issue_comment", "o/r", 5, "T <1>", "alice", "/claude x", "b", "s", "", false};
  EXPECT_EQ(h.dispatcher->dispatchMsg("fix & test", slot_name(1), issue),
            R"({"dispatcher_url":"http://127.0.0.1:18081","event":"dispatch","forgejo_token":"tok-1",)"
            R"("intent":"fix \u0026 test","issue":5,"repo":"o/r","title":"T \u003c1\u003e","user":"alice"})");
  EXPECT_EQ(h.dispatcher->dispatchMsg("go", slot_name(2), issue),
            R"({"dispatcher_url":"http://127.0.0.1:18081","event":"dispatch","intent":"go","issue":5,)"
            R"("repo":"o/r","title":"T \u003c1\u003e","user":"alice"})");
  // A chat request has no issue, repository or title, yet those keys are still written, as 0 and
  // empty strings. The matrix keys appear only for such a request.
  wakeupEvent chat{"matrix_message", "", 0, "", "@b:x", "hi", "", "", "!room:x", true};
  EXPECT_EQ(h.dispatcher->dispatchMsg("hi", slot_name(2), chat),
            R"({"dispatcher_url":"http://127.0.0.1:18081","event":"dispatch","intent":"hi","issue":0,)"
            R"("matrix_bot_token":"bot-tok","matrix_room_id":"!room:x","matrix_source":true,)"
            R"("repo":"","title":"","user":"@b:x"})");
  // Without a bot token only that one key drops out; the room and the matrix_source flag must
  // still reach the slot.
  HarnessOptions no_bot;
  Harness h2(no_bot);
  EXPECT_THAT(h2.dispatcher->dispatchMsg("hi", slot_name(1), chat),
              AllOf(HasSubstr("\"matrix_room_id\":\"!room:x\",\"matrix_source\":true"),
                    Not(HasSubstr("matrix_bot_token"))));
}

// Either slot may win the first comment, so the test asks busy_on which one it was and builds its
// expectations from that name.
TEST(Routing, FreeSlotThenStickyFollowUp) {
  Harness h(with_tokens(2));
  ASSERT_EQ(h.comment("o/r", 5, "/claude fix the tests").status, 200);
  const auto slot = h.busy_on("o/r", 5);
  ASSERT_TRUE(slot);
  // Kept for comparison after the follow-up, which must not restart the assignment's clock.
  const auto assigned_at = h.dispatcher->slot_snapshot().at(*slot).AssignedAt;
  const std::string token = "slot-token-" + slot->substr(slot->size() - 1);
  auto first = h.fake(*slot).parsed_messages();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["intent"], "fix the tests");
  EXPECT_EQ(first[0]["forgejo_token"], token);
  EXPECT_TRUE(h.logs.has("dispatcher: assigned issue=5 repo=o/r to slot=" + *slot));

  const auto before = h.state_text();
  // Only the first line after the command becomes the intent, with the extra spaces trimmed: this
  // comment yields "and the docs", and "second line" is dropped.
  ASSERT_EQ(h.comment("o/r", 5, "/claude   and the docs\nsecond line").status, 200);
  EXPECT_TRUE(h.logs.has("dispatcher: routed follow-up for issue=5 repo=o/r to existing slot=" + *slot));
  auto messages = h.fake(*slot).parsed_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["intent"], "and the docs");
  EXPECT_EQ(h.dispatcher->slot_snapshot().at(*slot).AssignedAt, assigned_at);
  // Rewritten with the same slots and queue, and the follow-up's comment
  // remembered as acted on. The slot's newest comment time may move on to the
  // follow-up's, when the two comments fall in different seconds.
  auto was = decode_state(before.value_or(""));
  auto now = decode_state(h.state_text().value_or(""));
  ASSERT_TRUE(was && now);
  ASSERT_TRUE(now->slots.contains(*slot) && was->slots.contains(*slot));
  // An absent time is replaced by a default SysTime so that both sides can be compared even if one
  // was not set.
  const auto comment_at = [](const Timestamp& t) { return t.at.value_or(SysTime{}); };
  EXPECT_GE(comment_at(now->slots[*slot].assigned_comment_at), comment_at(was->slots[*slot].assigned_comment_at));
  // Levels out the one field that may differ, so the whole slot maps can be compared below and a
  // change in another field still shows.
  was->slots[*slot].assigned_comment_at = now->slots[*slot].assigned_comment_at;
  EXPECT_EQ(now->slots, was->slots);
  EXPECT_EQ(now->queue, was->queue);
  EXPECT_EQ(now->acted_on.size(), was->acted_on.size() + 1);

  const auto comments = h.forgejo.comments();
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].body, picked + *slot + "**" + em + "I'll get started on: fix the tests");
  EXPECT_EQ(comments[1].body, "**" + *slot + "** received your follow-up: and the docs");
  for (const auto& c : comments) {
    EXPECT_EQ(c.token, token);  // the slot's own account
    EXPECT_EQ(c.repo, "o/r");
    EXPECT_EQ(c.issue, 5);
  }
  // Both slot tokens contain "token-", so this one substring shows that neither of them was
  // logged.
  EXPECT_THAT(h.logs.joined(), Not(HasSubstr("token-")));
}

// A follow-up is matched on repository and issue number together. Both requests are number 5, so
// matching on the number alone would send the second one to the first slot.
TEST(Routing, SameNumberInAnotherRepositoryIsNotAFollowUp) {
  Harness h;
  ASSERT_EQ(h.comment("o/r", 5, "/claude a").status, 200);
  ASSERT_EQ(h.comment("o/other", 5, "/claude b").status, 200);
  const auto first = h.busy_on("o/r", 5);
  const auto second = h.busy_on("o/other", 5);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(h.logs.count("routed follow-up"), 0);
  // Default commenter when the slot has no token of its own.
  for (const auto& c : h.forgejo.comments()) EXPECT_EQ(c.token, forgejo_token);
}

// The report names a slot and a pull request number but no repository, so the match rests on the
// number alone: 12 reported by slot 2 also catches x/y#12.
TEST(Routing, PrOwnerSlotTakesItsPullRequestInAnyRepository) {
  Harness h(with_tokens(3));
  ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-2","pr":12})").status, 200);
  ASSERT_EQ(h.comment("x/y", 12, "/claude review comments").status, 200);
  EXPECT_EQ(h.busy_on("x/y", 12), slot_name(2));
  // Taking the request uses up the ownership mark, and 0 stands for no pull request.
  EXPECT_EQ(h.dispatcher->slot_snapshot().at(slot_name(2)).OpenedPR, 0);
  EXPECT_TRUE(h.logs.has(
      "dispatcher: routed PR follow-up for issue=12 repo=x/y to PR-owner slot=tolvo-slot-2"));
  const auto comments = h.forgejo.comments();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].body, picked + "tolvo-slot-2**" + em + "I'll get started on: review comments");
  EXPECT_EQ(comments[0].token, "slot-token-2");
  // One identity check for the whole exchange: the dispatch makes it, and the opened-pr report
  // adds none.
  EXPECT_EQ(h.fake(slot_name(2)).healthz_calls(), 1);
}

// Chat requests carry issue 0, the same value a slot's OpenedPR has when it owns nothing. Without
// an exception for 0, a slot with no pull request would look like the owner of every chat request.
TEST(Routing, IssueZeroNeverUsesThePrOwnerRule) {
  Harness h;
  ASSERT_EQ(h.matrix("!room:x", "hello").status, 200);
  EXPECT_EQ(h.logs.count("routed PR follow-up"), 0);
  EXPECT_EQ(h.logs.count("dispatcher: assigned issue=0 repo= to slot="), 1) << h.logs.joined();
  EXPECT_TRUE(h.forgejo.comments().empty());  // Matrix requests get no comment
}

// With the single slot taken by issue 1, issues 7 and 8 queue up. The second comment on 7 replaces
// that entry's intent and event but keeps its place ahead of 8.
TEST(Routing, QueueThenUpdateInPlace) {
  HarnessOptions options;
  options.slots = 1;
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 1, "/claude busy").status, 200);
  ASSERT_EQ(h.comment("o/r", 7, "/claude first").status, 200);
  const Timestamp first_queued = h.dispatcher->queue_snapshot().at(0).QueuedAt;
  // Guards the later comparison with first_queued, which would also hold if the time had never
  // been set.
  EXPECT_FALSE(first_queued.is_zero());
  ASSERT_EQ(h.comment("o/r", 8, "/claude other").status, 200);
  ASSERT_EQ(h.comment("o/r", 7, "/claude second").status, 200);
  // The logged length includes the entry just added, so the first one queued reports 1.
  EXPECT_TRUE(h.logs.has("dispatcher: queued issue=7 repo=o/r (queue len=1)"));
  EXPECT_TRUE(h.logs.has("dispatcher: queued issue=8 repo=o/r (queue len=2)"));
  EXPECT_TRUE(h.logs.has("dispatcher: updated queued intent for issue=7 repo=o/r"));
  const auto queue = h.dispatcher->queue_snapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "second");
  EXPECT_EQ(queue[0].Evt.comment, "/claude second");
  EXPECT_EQ(queue[0].QueuedAt, first_queued);  // an update keeps the waiting time
  EXPECT_EQ(queue[1].Evt.issue, 8);
  // Four requests give four comments in order: the pickup of issue 1, the queue notices for 7 and
  // 8, then the update notice for 7.
  const auto comments = h.forgejo.comments();
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_EQ(comments[1].body,
            "All slots are currently busy \u2014 your request has been queued and will be picked up "
            "when one becomes available.");
  EXPECT_EQ(comments[3].body, "Your request is already queued \u2014 updated the intent to: second");
  // No slot has taken this request yet, so the notice is posted with the default token.
  EXPECT_EQ(comments[3].token, forgejo_token);
  auto saved = decode_state(*h.state_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->queue, queue);
}

// All chat requests share an empty repository and issue 0, so they count as the same issue
// whatever room they come from. A message from !b:x thus follows up on the one from !a:x.
TEST(Routing, MatrixRequests) {
  HarnessOptions options;
  options.slots = 1;
  Harness h(options);
  // Busy with a chat request: the next one follows up without a comment.
  ASSERT_EQ(h.matrix("!a:x", "one").status, 200);
  // Blank text still goes through as a follow-up; its intent becomes the placeholder "(no specific
  // instructions)" checked in the log below.
  ASSERT_EQ(h.matrix("!b:x", "  ").status, 200);
  EXPECT_EQ(h.logs.count("dispatcher: routed follow-up for issue=0 repo= to existing slot=tolvo-slot-1"), 1);
  EXPECT_TRUE(h.logs.has("dispatcher: matrix_message room=!b:x user=@bob:example.invalid intent=\"(no specific instructions)\""));
  // Busy with an issue: two chat requests leave one queue entry, the later one.
  ASSERT_EQ(h.free_slot(slot_name(1)).status, 200);
  // Lets the drain set off by freeing the slot finish before the next request needs that slot.
  h.dispatcher->wait_idle();
  ASSERT_EQ(h.comment("o/r", 3, "/claude x").status, 200);
  ASSERT_EQ(h.matrix("!a:x", "first").status, 200);
  ASSERT_EQ(h.matrix("!c:x", "later").status, 200);
  const auto queue = h.dispatcher->queue_snapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Intent, "later");
  EXPECT_EQ(queue[0].Evt.matrix_room_id, "!c:x");
  EXPECT_EQ(h.forgejo.comments().size(), 1u);  // only the issue's
}

// When a request already belongs to one slot and that slot fails, the request is dropped: it is
// neither queued nor given to another slot, and no comment is posted. The cases reach this through
// the sticky rule and through pull request ownership.
TEST(Routing, DroppedWhenStickyOrPrOwnerSlotFails) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;  // leaves the request for o/r#12 with one target
    std::string log;
  };
  const std::vector<Case> cases = {
      {"sticky down",
       [](Harness& h) {
         ASSERT_EQ(h.comment("o/r", 12, "/claude a").status, 200);
         // Either slot may have taken the request, so the log text for this case stops before the
         // slot number.
         const auto slot = *h.busy_on("o/r", 12);
         h.fake(slot).wakeup_answer(500, "");
         h.fake(slot).healthz_status(500);
       },
       "dispatcher: sticky slot tolvo-slot-"},
      {"PR owner reports another name",
       [](Harness& h) {
         ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":12})").status, 200);
         h.fake(slot_name(1)).report_name("tolvo-slot-7");
       },
       "dispatcher: PR-owner slot tolvo-slot-1 identity check failed: identity mismatch: "
       "expected \"tolvo-slot-1\", got \"tolvo-slot-7\""},
      {"PR owner refuses",
       [](Harness& h) {
         ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":12})").status, 200);
         // The spaces and newline around the body test trimming: the log must end in just "boom".
         h.fake(slot_name(1)).wakeup_answer(500, "  boom \n");
       },
       "dispatcher: PR-owner slot tolvo-slot-1 unreachable: slot returned HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;  // two slots: the healthy other one must not take a dropped request
    c.arrange(h);
    // Adding up both slots means a message sent to the healthy one would show as well.
    auto messages = [&] { return h.fake(slot_name(1)).messages().size() + h.fake(slot_name(2)).messages().size(); };
    const auto messages_before = messages();
    const auto comments_before = h.forgejo.comments().size();
    // The arrange step has already led to a saved state, which the dereference further down relies
    // on.
    const auto state_before = h.state_text();
    const auto slots_before = h.dispatcher->slot_snapshot();
    ASSERT_EQ(h.comment("o/r", 12, "/claude again").status, 200);
    EXPECT_EQ(h.logs.count(c.log), 1) << h.logs.joined();
    EXPECT_EQ(messages(), messages_before);
    EXPECT_TRUE(h.dispatcher->queue_snapshot().empty());
    EXPECT_EQ(h.forgejo.comments().size(), comments_before);
    // Slots and queue as they were; the comment itself counts as acted on.
    const auto saved_before = decode_state(*state_before);
    const auto saved_after = decode_state(*h.state_text());
    ASSERT_TRUE(saved_before && saved_after);
    EXPECT_EQ(saved_after->slots, saved_before->slots);
    EXPECT_EQ(saved_after->queue, saved_before->queue);
    for (const auto& [name, slot] : h.dispatcher->slot_snapshot()) {
      EXPECT_EQ(slot.Status, slots_before.at(name).Status);
      EXPECT_EQ(slot.AssignedIssue, slots_before.at(name).AssignedIssue);
    }
  }
}

// The three free slots fail in three ways: the first under a wrong name, the second by refusing
// the dispatch, the third by not answering. The request must get past all of them and end up
// queued.
TEST(Routing, FailingFreeSlotsAreSkippedThenQueued) {
  HarnessOptions options;
  options.slots = 3;
  options.slot_tokens = {"t1", "t2", "t3"};
  // Keeps the wait on the hanging third slot short; when it runs out, the slot counts as
  // unreachable.
  options.slot_timeout = std::chrono::milliseconds(300);
  Harness h(options);
  h.fake(slot_name(1)).report_name("impostor");
  // The body echoes the slot's token on purpose. The log must show it trimmed and with t2 replaced
  // by [redacted].
  h.fake(slot_name(2)).wakeup_answer(500, "\n  boom forgejo_token=t2 \n");
  h.fake(slot_name(3)).hang();
  ASSERT_EQ(h.comment("o/r", 4, "/claude go").status, 200);
  EXPECT_TRUE(h.logs.has(
      "dispatcher: slot tolvo-slot-1 identity check failed: identity mismatch: expected "
      "\"tolvo-slot-1\", got \"impostor\""));
  EXPECT_TRUE(h.logs.has("dispatcher: slot tolvo-slot-2 unreachable: slot returned HTTP 500: boom "
                         "forgejo_token=[redacted]"));
  // Only the start of the line is compared, as the rest is the text of the underlying connection
  // error.
  EXPECT_EQ(h.logs.count("dispatcher: slot tolvo-slot-3 identity check failed: healthz unreachable: "), 1);
  EXPECT_TRUE(h.logs.has("dispatcher: queued issue=4 repo=o/r (queue len=1)"));
  h.fake(slot_name(3)).release();
  // The fakes do not count a refused wakeup as a message, so slot 2 must be empty here too.
  for (auto& fake : h.fakes) EXPECT_TRUE(fake->messages().empty());
  // Each failed slot is now known as unreachable: a new request does not
  // wait on them again.
  const auto slots = h.dispatcher->slot_snapshot();
  // A wrong name is recorded apart from a plain failure: slot 1 did answer, while slot 2 refused
  // and slot 3 timed out.
  EXPECT_EQ(slots.at(slot_name(1)).reachable, Reachable::wrong_slot);
  EXPECT_EQ(slots.at(slot_name(2)).reachable, Reachable::no);
  EXPECT_EQ(slots.at(slot_name(3)).reachable, Reachable::no);
  // Taken after the failed attempt, so trying slot 3 again for issue 5 would raise the count.
  const int healthz_before = h.fake(slot_name(3)).healthz_calls();
  ASSERT_EQ(h.comment("o/r", 5, "/claude go").status, 200);
  EXPECT_TRUE(h.logs.has("dispatcher: queued issue=5 repo=o/r (queue len=2)"));
  EXPECT_EQ(h.fake(slot_name(3)).healthz_calls(), healthz_before);
}

// Two busy slots and issues 3 to 6 waiting. Freeing a slot hands out 3, the stop hands out 4,
// closing pull request 4 hands out 5, and 6 is left. A trigger that drained two entries, or none,
// would break this sequence.
TEST(Drain, EachTriggerDrainsOneEntry) {
  HarnessOptions options;
  options.slots = 2;
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 1, "/claude a").status, 200);
  ASSERT_EQ(h.comment("o/r", 2, "/claude b").status, 200);
  for (int issue = 3; issue <= 6; ++issue)
    ASSERT_EQ(h.comment("o/r", issue, "/claude q" + std::to_string(issue)).status, 200);
  ASSERT_EQ(h.dispatcher->queue_snapshot().size(), 4u);

  // /slot/free
  const auto freed = *h.busy_on("o/r", 1);
  h.fake(freed).done();
  ASSERT_EQ(h.free_slot(freed).status, 200);
  h.dispatcher->wait_idle();
  EXPECT_EQ(h.busy_on("o/r", 3), freed);
  EXPECT_EQ(h.dispatcher->queue_snapshot().size(), 3u);
  EXPECT_TRUE(h.logs.has("dispatcher: slot " + freed + " marked free"));
  EXPECT_TRUE(h.logs.has("dispatcher: queue drain: assigned issue=3 repo=o/r to slot=" + freed));
  EXPECT_EQ(h.forgejo.comments().back().body, picked + freed + "**" + em + "I'll get started on: q3");

  // /claude stop
  const auto stopped = *h.busy_on("o/r", 2);
  // Stopping issue 2 frees its slot, and the front entry, issue 4, moves into that same slot.
  ASSERT_EQ(h.comment("o/r", 2, "/claude stop").status, 200);
  h.dispatcher->wait_idle();
  EXPECT_EQ(h.busy_on("o/r", 4), stopped);
  // pull request closed
  ASSERT_EQ(h.close_pr("o/r", 4).status, 200);
  h.dispatcher->wait_idle();
  EXPECT_EQ(h.busy_on("o/r", 5), stopped);
  ASSERT_EQ(h.dispatcher->queue_snapshot().size(), 1u);
  EXPECT_EQ(h.dispatcher->queue_snapshot()[0].Evt.issue, 6);
  // The file holds what memory holds.
  auto saved = decode_state(*h.state_text());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->queue.size(), 1u);
  EXPECT_EQ(saved->slots[stopped].assigned_issue, 5);
  // /slot/opened-pr is no trigger.
  ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":9})").status, 200);
  // Gives a drain started by mistake time to finish, so that the unchanged queue length means
  // something.
  h.dispatcher->wait_idle();
  EXPECT_EQ(h.dispatcher->queue_snapshot().size(), 1u);
}

// Queued work never waits beside a free slot: the start-up drain goes on
// while a free slot and a waiting entry remain, one entry per slot.
TEST(Drain, StartUpDrainHandsOutEveryEntryThatHasAFreeSlot) {
  HarnessOptions options;
  options.slots = 2;
  // Holds the dispatcher back so the state file can be written before anything reads it.
  options.start = false;
  Harness h(options);
  // Three entries for two slots, so the chat request and issue 2 go out and "three" stays. The
  // slots object is empty and the entries leave out most fields, which loading has to accept.
  ASSERT_TRUE(write_file_atomic(h.state_path, R"({"slots": {}, "queue": [
    {"evt": {"event": "matrix_message", "matrix_room_id": "!a:x"}, "intent": "chat"},
    {"evt": {"event": "issue_comment", "repo": "o/r", "issue": 2}, "intent": "two"},
    {"evt": {"event": "issue_comment", "repo": "o/r", "issue": 3}, "intent": "three"}]})", 0644));
  // load must come first: it brings the saved queue into memory, and the drain can only hand out
  // what is there.
  h.start([](Dispatcher& d) {
    d.load();
    d.start_drain();
  });
  h.dispatcher->wait_idle();
  // These two checks also protect the dereferences that follow.
  ASSERT_TRUE(h.busy_on("", 0));
  ASSERT_TRUE(h.busy_on("o/r", 2));
  EXPECT_NE(*h.busy_on("", 0), *h.busy_on("o/r", 2));
  ASSERT_EQ(h.dispatcher->queue_snapshot().size(), 1u);
  EXPECT_EQ(h.dispatcher->queue_snapshot()[0].Intent, "three");
  EXPECT_TRUE(h.logs.has("dispatcher: queue drain: assigned issue=0 repo= to slot=" + *h.busy_on("", 0)));
  ASSERT_EQ(h.forgejo.comments().size(), 1u);  // a chat entry gets no comment
}

// A drain that cannot use its slot tries the next free one. The drain starts
// at a random slot, so a few rounds with three failing slots of four make
// sure a failing one comes first.
TEST(Drain, AFailingSlotIsPassedOverForTheNextFreeOne) {
  // If each slot is equally likely to be the starting point, the good one comes first in all six
  // rounds with a chance of 1/4 to the sixth power, or 1 in 4096.
  for (int round = 0; round < 6; ++round) {
    HarnessOptions options;
    options.slots = 4;
    options.start = false;
    Harness h(options);
    ASSERT_TRUE(write_file_atomic(h.state_path, R"({"slots": {}, "queue": [
      {"evt": {"event": "issue_comment", "repo": "o/r", "issue": 2}, "intent": "two"}]})", 0644));
    // The wrong names must be in place before start, because the drain checks identities as soon
    // as it runs.
    for (int n = 2; n <= 4; ++n) h.fake(slot_name(n)).report_name("somebody-else");
    h.start([](Dispatcher& d) {
      d.load();
      d.start_drain();
    });
    h.dispatcher->wait_idle();
    EXPECT_EQ(h.busy_on("o/r", 2), slot_name(1)) << "round " << round;
    EXPECT_TRUE(h.dispatcher->queue_snapshot().empty()) << "round " << round;
  }
}

TEST(Drain, FailedDrainPutsTheEntryBack) {
  HarnessOptions options;
  options.slots = 1;
  // Short probe delays let the prober notice each change in the fake within the test's running
  // time.
  options.probe = {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 1, "/claude a").status, 200);
  ASSERT_EQ(h.comment("o/r", 2, "/claude b").status, 200);
  ASSERT_EQ(h.comment("o/r", 3, "/claude c").status, 200);
  // Renamed while still busy: freeing the slot starts the drain at once, and its identity check
  // must already see the wrong name.
  h.fake(slot_name(1)).report_name("tolvo-slot-2");
  ASSERT_EQ(h.free_slot(slot_name(1)).status, 200);
  h.dispatcher->wait_idle();
  EXPECT_TRUE(h.logs.has("dispatcher: queue drain: slot tolvo-slot-1 identity check failed: identity "
                         "mismatch: expected \"tolvo-slot-1\", got \"tolvo-slot-2\""));
  auto queue = h.dispatcher->queue_snapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "b");

  // Answering under its name again but refusing the dispatch: the prober
  // finds it, the drain tries it, and the entry goes back to the front.
  h.fake(slot_name(1)).wakeup_answer(503, "later");
  h.fake(slot_name(1)).report_name(slot_name(1));
  ASSERT_TRUE(h.logs.wait_for([](const std::string& line) {
    return line == "dispatcher: queue drain: slot tolvo-slot-1 unreachable: slot returned HTTP 503: later";
  }));
  // Under another name again, the slot gets no more attempts once the
  // prober has seen it so.
  h.fake(slot_name(1)).report_name("tolvo-slot-2");
  ASSERT_TRUE(h.logs.wait_for(
      [](const std::string& line) { return line.starts_with("dispatcher: slot tolvo-slot-1 answers as another slot"); },
      2));
  h.dispatcher->wait_idle();
  queue = h.dispatcher->queue_snapshot();
  // However many attempts were made, "b" is there once and still ahead of "c": a failed drain
  // neither loses, repeats nor reorders entries.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "b");
  auto saved = decode_state(*h.state_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->queue, queue);  // the file holds the entry where it was
  // The reservation must end with the failed attempt, in the file as well as in memory.
  EXPECT_FALSE(saved->slots[slot_name(1)].in_flight);
  EXPECT_EQ(h.forgejo.comments().size(), 3u);  // no comment for a failed drain
}

// While a drain checks and sends without the lock, its slot and its entry are
// reserved: a request for the same issue waits for the drain and becomes a
// follow-up, and no other request takes the slot.
TEST(Drain, ReservesSlotAndEntryWhileSending) {
  HarnessOptions options;
  // With a single slot, the drain's reservation is all that keeps issue 3 from taking it.
  options.slots = 1;
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 1, "/claude a").status, 200);
  ASSERT_EQ(h.comment("o/r", 2, "/claude b").status, 200);
  h.fake(slot_name(1)).done();
  // Set before the slot is freed, so the drain is sure to get stuck in its check.
  h.fake(slot_name(1)).hang();
  ASSERT_EQ(h.free_slot(slot_name(1)).status, 200);
  // The drain is now stuck in its identity check on the reserved slot.
  while (h.fake(slot_name(1)).healthz_calls() < 2) std::this_thread::yield();
  // This request blocks until the drain ends, and the drain ends only after the release further
  // down, so it needs a thread of its own.
  std::thread same([&] { EXPECT_EQ(h.comment("o/r", 2, "/claude more").status, 200); });
  std::thread other([&] { EXPECT_EQ(h.comment("o/r", 3, "/claude c").status, 200); });
  other.join();  // finds no free slot: queued behind the reserved entry
  // A length of 2 shows that the reserved entry for issue 2 still counts as queued while it is
  // being sent.
  EXPECT_TRUE(h.logs.has("dispatcher: queued issue=3 repo=o/r (queue len=2)")) << h.logs.joined();
  // Must come before joining the first thread, whose request is waiting for this very drain.
  h.fake(slot_name(1)).release();
  same.join();
  h.dispatcher->wait_idle();
  EXPECT_EQ(h.busy_on("o/r", 2), slot_name(1));
  EXPECT_TRUE(h.logs.has("dispatcher: routed follow-up for issue=2 repo=o/r to existing slot=tolvo-slot-1"));
  const auto queue = h.dispatcher->queue_snapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Evt.issue, 3);
  EXPECT_EQ(h.fake(slot_name(1)).violations(), 0);
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

// The dispatcher against real wakeup listeners: the one that names itself
// correctly gets the dispatch (and its room), the one answering under another
// name is skipped.
TEST(RealListeners, DispatchReachesTheListenerThatProvesItsName) {
  const test_support::TempDir dir("tolvo-routing");
  const int out = ::open((dir / "wakeup.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // Runs one listener behind an HTTP server on its own thread. That thread and the room sink hold
  // a pointer to this object, so it must stay where it was built; the mutex member already rules
  // out copying and moving.
  struct Served {
    Listener listener;
    HttpServer server;
    std::thread thread;
    std::vector<std::string> rooms;
    std::mutex mu;
    Served(std::string name, int fd) : listener(std::move(name), {}, fd) {
      // The sink and the routes are set up before the thread starts, so the first request finds
      // them in place.
      listener.set_room_sink([this](const std::string& room) {
        std::lock_guard lock(mu);
        rooms.push_back(room);
      });
      listener.install(server);
      // Port 0 lets the system pick a free port, read back later through server.port(). Listening
      // happens here rather than on the thread so that the port is known once the constructor
      // returns. GoogleTest's ASSERT macros cannot be used in a constructor, hence the abort.
      if (!server.listen("127.0.0.1", 0)) std::abort();
      thread = std::thread([this] { (void)server.serve(); });
    }
    // Closing makes serve() return so that join can finish. Destroying a thread that is still
    // joinable would end the program.
    ~Served() {
      server.close();
      thread.join();
    }
  };
  Served right("tolvo-slot-1", out);
  Served wrong("tolvo-slot-9", out);  // configured as tolvo-slot-2

  test_support::LogCapture logs;
  DispatcherConfig config;
  config.self_url = "http://127.0.0.1:18081";
  config.matrix_bot_token = "bot-secret";
  config.slots = {{"tolvo-slot-1", "http://127.0.0.1:" + std::to_string(right.server.port()), "t1"},
                  {"tolvo-slot-2", "http://127.0.0.1:" + std::to_string(wrong.server.port()), "t2"}};
  // A chat request gets no comment, so the test does not depend on anything answering at this
  // address.
  config.commenter = std::make_shared<HTTPCommenter>("http://127.0.0.1:1", "x",
                                                     std::make_shared<const HttpClient>());
  config.log = logs.fn();
  auto dispatcher = NewDispatcher(config);
  (void)dispatcher->handleMatrixMessage(
      wakeupEvent{"matrix_message", "", 0, "Matrix message from @b:x", "@b:x", "look", "", "", "!room:x", true});
  const auto slots = dispatcher->slot_snapshot();
  EXPECT_EQ(slots.at("tolvo-slot-1").Status, "busy");
  EXPECT_EQ(slots.at("tolvo-slot-2").Status, "free");
  const auto pending = right.listener.take_pending();
  ASSERT_EQ(pending.size(), 1u);
  // The dispatch id is not known in advance, so the message is compared in two parts around it.
  // This finds the id's closing quote, where the second part starts.
  const auto id_end = pending[0].find("\",\"dispatcher_url\"");
  ASSERT_NE(id_end, std::string::npos) << pending[0];
  // The opening part, up to and including the quote before the id, is exactly 16 characters long.
  EXPECT_EQ(pending[0].substr(0, 16), R"({"dispatch_id":")");
  EXPECT_EQ(pending[0].substr(id_end),
            R"(","dispatcher_url":"http://127.0.0.1:18081","event":"dispatch","forgejo_token":"t1","intent":"look",)"
            R"("issue":0,"matrix_bot_token":"bot-secret","matrix_room_id":"!room:x","matrix_source":true,)"
            R"("repo":"","title":"Matrix message from @b:x","user":"@b:x"})");
  EXPECT_EQ(right.rooms, std::vector<std::string>{"!room:x"});
  EXPECT_TRUE(wrong.listener.take_pending().empty());
  if (logs.count("identity check failed") > 0) {  // only when the search met it first
    EXPECT_TRUE(logs.has("dispatcher: slot tolvo-slot-2 identity check failed: identity mismatch: "
                         "expected \"tolvo-slot-2\", got \"tolvo-slot-9\""));
  }
  // The bot token is "bot-secret", so this shows that it reached the listener without being
  // logged.
  EXPECT_EQ(logs.count("secret"), 0);
  ::close(out);
}

}  // namespace
}  // namespace tolvo
