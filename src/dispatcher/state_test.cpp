/*
 * Tests the state records from the plain functions up to a running dispatcher. The first tests
 * call encode_state, decode_state, mark_busy and mark_free directly; the persistence tests then
 * drive a dispatcher, mostly through Harness with fake slots and a fake forge, and look at the
 * file, the log and the snapshots. Where a test needs a prepared file, it holds back the start,
 * writes the file and calls load from the start callback. The last test covers the URLs and errors
 * of posted comments.
 */
#include "dispatcher/state.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/dispatcher_harness.hpp"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::Harness;
using test_support::HarnessOptions;
using test_support::slot_name;

// The callers' literals put a digit separator between seconds and nanoseconds, so
// 1781520204'500000000 is half a second past second 1781520204.
SysTime at(std::int64_t unix_nanos) { return SysTime(std::chrono::nanoseconds(unix_nanos)); }

TEST(DispatcherStateFile, ExactFormat) {
  dispatcherState state;
  const Timestamp assigned{at(1781520204'500000000)};
  // Filled in the order 3, 2, 1, while the expected text has 1, 2, 3, because the map sorts by
  // name.
  state.slots["tolvo-slot-3"] = {"busy", 0, "", "!room:example.org", assigned, 0};
  state.slots["tolvo-slot-2"] = {"busy", 5, "o/r", "", assigned, 0};
  state.slots["tolvo-slot-1"] = {"free", 0, "", "", Timestamp{}, 57};
  wakeupEvent evt{"issue_comment", "o/r", 7, "T", "alice", "/claude <go> & run", "", "", "", false};
  state.queue.push_back({evt, "<go> & run", assigned});
  // An entry read from an older file has no queued time and keeps none.
  state.queue.push_back({wakeupEvent{.event = "issue_comment", .repo = "o/r", .issue = 8}, "x", {}});
  const Timestamp acted{at(1781520205'000000000)};
  // Two entries are needed to see both separators of the hand-written array: the newline before
  // the first and the comma before the second.
  state.acted_on = {{41, assigned}, {42, acted}};
  // Comparing the whole text pins member order, indentation and omitted zeros. It also holds the
  // part that encode_state appends by hand to the same layout as the part the JSON encoder writes.
  EXPECT_EQ(encode_state(state),
            "{\n"
            "  \"slots\": {\n"
            "    \"tolvo-slot-1\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"opened_pr\": 57\n"
            "    },\n"
            "    \"tolvo-slot-2\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 5,\n"
            "      \"assigned_repo\": \"o/r\",\n"
            "      \"assigned_at\": \"" + format_rfc3339(assigned) + "\"\n"
            "    },\n"
            "    \"tolvo-slot-3\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_room\": \"!room:example.org\",\n"
            "      \"assigned_at\": \"" + format_rfc3339(assigned) + "\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": [\n"
            "    {\n"
            "      \"evt\": {\n"
            "        \"event\": \"issue_comment\",\n"
            "        \"repo\": \"o/r\",\n"
            "        \"issue\": 7,\n"
            "        \"title\": \"T\",\n"
            "        \"user\": \"alice\",\n"
            "        \"comment\": \"/claude \\u003cgo\\u003e \\u0026 run\"\n"
            "      },\n"
            "      \"intent\": \"\\u003cgo\\u003e \\u0026 run\",\n"
            "      \"queued_at\": \"" + format_rfc3339(assigned) + "\"\n"
            "    },\n"
            "    {\n"
            "      \"evt\": {\n"
            "        \"event\": \"issue_comment\",\n"
            "        \"repo\": \"o/r\",\n"
            "        \"issue\": 8\n"
            "      },\n"
            "      \"intent\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"acted_on_comments\": [\n"
            "    {\n"
            "      \"id\": 41,\n"
            "      \"at\": \"" + format_rfc3339(assigned) + "\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": 42,\n"
            "      \"at\": \"" + format_rfc3339(acted) + "\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Values left out as zero must come back as zero here, or the comparison of the whole state
  // fails.
  auto back = decode_state(encode_state(state));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);

  dispatcherState empty;
  empty.slots["a"] = {"free", 0, "", "", {}, 0};
  // With no comments acted on, encode_state returns before its hand-written part, so this also
  // covers the text without that key.
  EXPECT_THAT(encode_state(empty), HasSubstr("\"queue\": null"));
  auto reread = decode_state(encode_state(empty));
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->queue.empty());
}

// The forge times that order stops survive a restart wherever work waits: on
// a busy slot, in its message in flight, and in the queue.
TEST(DispatcherStateFile, CommentTimesBesideInFlightMessages) {
  // The three times differ, so one saved in another's place would show: asked is 4.5 seconds
  // before assigned, and later is 5.5 seconds after it.
  const Timestamp assigned{at(1781520204'500000000)};
  const Timestamp asked{at(1781520200'000000000)};
  const Timestamp later{at(1781520210'000000000)};
  // The capital in "O/r" has to survive, since only key names are matched without regard to case,
  // not values.
  const wakeupEvent evt{.event = "issue_comment", .repo = "O/r", .issue = 5};
  dispatcherState state;
  // The message's queued time is left zero, so in the text expected below "comment_at" comes
  // directly after "intent".
  state.slots["tolvo-slot-1"] = {"busy", 5, "O/r", "", assigned, 0, asked,
                                 inFlight{"0123abcd", inFlight::Kind::follow_up, {evt, "more", {}, later}}};
  state.queue.push_back({wakeupEvent{.event = "issue_comment", .repo = "o/r", .issue = 8}, "x", assigned, asked});
  const std::string text = encode_state(state);
  EXPECT_THAT(text, HasSubstr("\"assigned_comment_at\": \"" + format_rfc3339(asked) + "\",\n"
                              "      \"in_flight\": {\n"
                              "        \"dispatch_id\": \"0123abcd\",\n"
                              "        \"kind\": \"follow_up\","));
  EXPECT_THAT(text, HasSubstr("\"intent\": \"more\",\n"
                              "        \"comment_at\": \"" + format_rfc3339(later) + "\"\n"));
  // The queue entry has both times, which shows that they are written as separate members and in
  // this order.
  EXPECT_THAT(text, HasSubstr("\"queued_at\": \"" + format_rfc3339(assigned) + "\",\n"
                              "      \"comment_at\": \"" + format_rfc3339(asked) + "\"\n"));
  auto back = decode_state(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);
}

TEST(DispatcherStateFile, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    // The counts matter only for texts that load; for the others they stay zero and are not
    // compared.
    std::size_t slots = 0;
    std::size_t queue = 0;
  };
  // Accepted are missing keys, nulls, unknown keys and key names in another case. Refused are
  // values of the wrong type at each level, times that do not parse, and text that is cut off or
  // empty. Since a single bad member fails the whole text, each refused case needs only one.
  const Case cases[] = {
      {R"({})", true},
      {R"(null)", true},
      {R"({"slots": null, "queue": null, "extra": [1, {"x": 2}]})", true},
      {R"({"SLOTS": {"a": {"Status": "busy", "ASSIGNED_ISSUE": 3, "more": 1}}, "Queue": [{"EVT": {"Event": "x"}, "intent": "i"}]})",
       true, 1, 1},
      {R"({"slots": {"a": {"assigned_at": "2026-01-02T03:04:05.123456789+02:00"}}})", true, 1},
      {R"({"slots": []})", false},
      {R"({"slots": {"a": {"assigned_issue": "5"}}})", false},
      {R"({"slots": {"a": {"assigned_at": "yesterday"}}})", false},
      {R"({"queue": {}})", false},
      {R"({"queue": [{"evt": {"issue": "5"}}]})", false},
      {R"({"queue": [{"intent": "i", "queued_at": "soon"}]})", false},
      {R"({"slots": {"a": {"assigned_room": 5}}})", false},
      {R"({"slots": true})", false},
      {R"([1, 2])", false},
      {R"({"slots": {)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto state = decode_state(c.text);
    EXPECT_EQ(static_cast<bool>(state), c.ok) << c.text;
    // The result may be read only when it holds a state; a mismatch with c.ok has already been
    // reported by the line above.
    if (state && c.ok) {
      EXPECT_EQ(state->slots.size(), c.slots) << c.text;
      EXPECT_EQ(state->queue.size(), c.queue) << c.text;
    }
  }
  // The counts above would be right even if the members inside a slot were dropped, so this checks
  // that differently cased names reach their fields.
  auto mixed = decode_state(R"({"SLOTS": {"a": {"Status": "busy", "ASSIGNED_ISSUE": 3}}})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->slots["a"].status, "busy");
  EXPECT_EQ(mixed->slots["a"].assigned_issue, 3);
}

TEST(SlotTransitions, EachResetsItsOwnFields) {
  // Any time other than zero serves here: done must clear it and stop must keep it.
  const Timestamp earlier = Timestamp::now();
  // Gives each transition a fresh slot whose fields are set, so that a field that is wrongly kept
  // or wrongly cleared can be seen.
  const auto busy_slot = [&] {
    slotState slot;
    slot.Status = std::string(slot_busy);
    slot.AssignedIssue = 7;
    slot.AssignedRepo = "o/r";
    slot.AssignedAt = earlier;
    slot.OpenedPR = 12;
    return slot;
  };
  wakeupEvent event;
  event.repo = "o/next";
  event.issue = 9;

  slotState done = busy_slot();
  mark_free(done, FreedBy::done);
  // Compared through persist because persistedSlot has an equality operator and slotState has
  // none.
  EXPECT_EQ(persist(done), (persistedSlot{"free", 0, "", "", Timestamp{}, 12, Timestamp{}, std::nullopt}));

  slotState stopped = busy_slot();
  mark_free(stopped, FreedBy::stop);
  EXPECT_EQ(persist(stopped), (persistedSlot{"free", 0, "", "", earlier, 0, Timestamp{}, std::nullopt}));

  for (auto rule : {OpenedPrOnAssign::keep, OpenedPrOnAssign::clear}) {
    // Starts from the slot that finished, which still has OpenedPR 12, so keep must leave 12 and
    // clear must give 0.
    slotState slot = done;
    mark_busy(slot, event, rule);
    EXPECT_EQ(slot.Status, slot_busy);
    EXPECT_EQ(slot.AssignedIssue, 9);
    EXPECT_EQ(slot.AssignedRepo, "o/next");
    // mark_busy takes the time from the clock, so the test can only require that it is no longer
    // zero.
    EXPECT_NE(slot.AssignedAt, Timestamp{});
    EXPECT_EQ(slot.OpenedPR, rule == OpenedPrOnAssign::keep ? 12 : 0);
  }

  // Chat work records its room, and freeing the slot forgets it.
  for (auto reason : {FreedBy::done, FreedBy::stop}) {
    slotState slot = done;
    mark_busy(slot, wakeupEvent{.event = "matrix_message", .matrix_room_id = "!r:x", .matrix_source = true},
              OpenedPrOnAssign::keep);
    EXPECT_EQ(persist(slot).assigned_room, "!r:x");
    mark_free(slot, reason);
    EXPECT_EQ(persist(slot).assigned_room, "");
  }
}

TEST(DispatcherPersistence, EmptyPathTouchesNothing) {
  HarnessOptions options;
  options.persist = false;
  Harness h(options);
  h.dispatcher->load();
  ASSERT_EQ(h.comment("o/r", 5, "/claude go").status, 200);
  EXPECT_TRUE(h.busy_on("o/r", 5));
  // The comment was accepted and a slot became busy, so the directory is empty because nothing was
  // saved, not because nothing happened.
  EXPECT_TRUE(std::filesystem::is_empty(h.dir));
}

TEST(DispatcherPersistence, FreshStartThenFirstSaveCreatesFile) {
  Harness h;
  h.dispatcher->load();
  // A state file that does not exist yet is a normal start: load logs nothing, and the next check
  // shows that it does not create the file either.
  EXPECT_TRUE(h.logs.lines().empty()) << h.logs.joined();
  EXPECT_FALSE(h.state_text());
  ASSERT_EQ(h.comment("o/r", 5, "/claude go").status, 200);
  auto text = h.state_text();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\n"));
  auto state = decode_state(*text);
  ASSERT_TRUE(state);
  // Both slots are in the file, the idle one too, since a save covers the configured slots and not
  // just the one that changed.
  EXPECT_EQ(state->slots.size(), 2u);
  // Asks which slot took the work, so the test does not depend on how the dispatcher chooses
  // between free slots.
  const auto busy = *h.busy_on("o/r", 5);
  EXPECT_EQ(state->slots[busy].status, "busy");
  EXPECT_EQ(state->slots[busy].assigned_issue, 5);
  EXPECT_FALSE(state->slots[busy].assigned_at.is_zero());
  EXPECT_THAT(*text, Not(HasSubstr("secret")));
  // Intents and requesters: for the operator's account only.
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(h.state_path).permissions(), perms::owner_read | perms::owner_write);
}

TEST(DispatcherPersistence, RestartRestoresWhatPassesTheIdentityCheck) {
  HarnessOptions options;
  // Four slots for four outcomes: 1 passes the check, 2 answers under another name, 3 answers with
  // an error, and 4 was free when saved.
  options.slots = 4;
  // The file and the fakes' answers have to be in place before the dispatcher loads, so the start
  // is held back until h.start below.
  options.start = false;
  options.slot_tokens = {"slot-secret-1", "slot-secret-2", "slot-secret-3", "slot-secret-4"};
  Harness h(options);
  h.fake(slot_name(2)).report_name("tolvo-slot-9");  // another listener on that port
  h.fake(slot_name(3)).healthz_status(503);
  ASSERT_TRUE(write_file_atomic(h.state_path, R"({
  "slots": {
    "ghost": {"status": "busy", "assigned_issue": 1, "assigned_at": "0001-01-01T00:00:00Z"},
    "tolvo-slot-1": {"status": "busy", "assigned_issue": 5, "assigned_repo": "o/r", "assigned_at": "2026-03-04T05:06:07.25Z"},
    "tolvo-slot-2": {"status": "busy", "assigned_issue": 6, "assigned_repo": "o/r", "assigned_at": "2026-03-04T05:06:07Z", "opened_pr": 8},
    "tolvo-slot-3": {"status": "busy", "assigned_issue": 7, "assigned_repo": "o/r", "assigned_at": "2026-03-04T05:06:07Z"},
    "tolvo-slot-4": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 57}
  },
  "queue": [{"evt": {"event": "issue_comment", "repo": "o/r", "issue": 10}, "intent": "a"},
            {"evt": {"event": "matrix_message", "matrix_room_id": "!r"}, "intent": "b"}]
})", 0644));
  h.start([](Dispatcher& d) { d.load(); });
  const auto slots = h.dispatcher->slot_snapshot();
  // "ghost" is in the file but not configured, so it must not become a fifth slot.
  EXPECT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots.at("tolvo-slot-1").Status, "busy");
  EXPECT_EQ(slots.at("tolvo-slot-1").AssignedRepo, "o/r");
  EXPECT_EQ(slots.at("tolvo-slot-1").AssignedIssue, 5);
  EXPECT_EQ(format_rfc3339(slots.at("tolvo-slot-1").AssignedAt).substr(0, 4), "2026");
  // Busy slots that fail the check keep their work: shown unreachable.
  EXPECT_EQ(slots.at("tolvo-slot-2").Status, "busy");
  EXPECT_EQ(slots.at("tolvo-slot-2").AssignedIssue, 6);
  EXPECT_EQ(slots.at("tolvo-slot-2").OpenedPR, 8);
  // The two failures are told apart: an answer that names another slot gives wrong_slot, and a 503
  // gives no.
  EXPECT_EQ(slots.at("tolvo-slot-2").reachable, Reachable::wrong_slot);
  EXPECT_EQ(slots.at("tolvo-slot-3").Status, "busy");
  EXPECT_EQ(slots.at("tolvo-slot-3").reachable, Reachable::no);
  EXPECT_EQ(slots.at("tolvo-slot-1").reachable, Reachable::yes);
  EXPECT_EQ(slots.at("tolvo-slot-4").Status, "free");
  EXPECT_EQ(slots.at("tolvo-slot-4").OpenedPR, 57);
  const auto queue = h.dispatcher->queue_snapshot();
  // The entries must also come back in the order of the file: "a" first, then the chat message.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Intent, "a");
  EXPECT_EQ(queue[1].Evt.matrix_room_id, "!r");

  EXPECT_TRUE(h.logs.has("dispatcher: load: ignoring state for unknown slot \"ghost\""));
  EXPECT_TRUE(h.logs.has("dispatcher: load: restored slot tolvo-slot-1 busy (issue=5 repo=o/r)"));
  EXPECT_TRUE(h.logs.has(
      "dispatcher: load: slot tolvo-slot-2 was busy (issue=6) but healthz failed (identity "
      "mismatch: expected \"tolvo-slot-2\", got \"tolvo-slot-9\") \u2014 keeping it busy until it "
      "answers or is freed"));
  EXPECT_TRUE(h.logs.has(
      "dispatcher: load: slot tolvo-slot-3 was busy (issue=7) but healthz failed (healthz "
      "returned 503) \u2014 keeping it busy until it answers or is freed"));
  EXPECT_TRUE(h.logs.has("dispatcher: load: restored 2 queued items"));
  EXPECT_EQ(h.logs.count("dispatcher: slot tolvo-slot-2 answers as another slot"), 1);
  EXPECT_EQ(h.logs.count("dispatcher: slot tolvo-slot-3 unreachable (healthz returned 503)"), 1);
  // One line for the ghost, one for slot 1, two each for slots 2 and 3, and one for the queue make
  // seven. Slot 4 was free and is restored without a line.
  EXPECT_EQ(h.logs.lines().size(), 7u) << h.logs.joined();
  // load neither saves, drains nor comments.
  EXPECT_TRUE(h.forgejo.comments().empty());
  for (auto& fake : h.fakes) EXPECT_TRUE(fake->messages().empty());

  // A save after the restore never writes a token.
  ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-3","pr":4})").status, 200);
  // The request above changes a slot and so causes a save. The tokens configured for this test all
  // contain "secret", so one search covers the four of them.
  EXPECT_THAT(*h.state_text(), Not(HasSubstr("secret")));
}

TEST(DispatcherPersistence, BadStateFilesStartEmpty) {
  struct Case {
    std::string content;
    std::string log_prefix;
  };
  // The first text breaks off in the middle of the JSON; the second is valid JSON with the wrong
  // type for the queue. Both are reported in the same way.
  const Case cases[] = {
      {"{\"slots\": ", "dispatcher: load: unmarshal failed: "},
      {"{\"queue\": 5}", "dispatcher: load: unmarshal failed: "},
  };
  for (const auto& c : cases) {
    HarnessOptions options;
    options.start = false;
    Harness h(options);
    ASSERT_TRUE(write_file_atomic(h.state_path, c.content, 0644));
    h.start([](Dispatcher& d) { d.load(); });
    // Exactly one line also means that nothing was reported as restored.
    ASSERT_EQ(h.logs.lines().size(), 1u) << c.content;
    EXPECT_TRUE(h.logs.lines()[0].starts_with(c.log_prefix)) << h.logs.lines()[0];
    EXPECT_TRUE(h.dispatcher->queue_snapshot().empty());
  }
  // A directory where the file should be cannot be read.
  HarnessOptions options;
  options.start = false;
  Harness h(options);
  // Unlike a missing file, a directory at the path makes the read itself fail, which has its own
  // message.
  std::filesystem::create_directory(h.state_path);
  h.start([](Dispatcher& d) { d.load(); });
  ASSERT_EQ(h.logs.lines().size(), 1u);
  EXPECT_TRUE(h.logs.lines()[0].starts_with("dispatcher: load: read failed: "));
  // ...nor replaced: nothing is sent that the file cannot hold.
  EXPECT_EQ(h.comment("o/r", 3, "/claude go").status, 500);
  EXPECT_FALSE(h.busy_on("o/r", 3));
  for (auto& fake : h.fakes) EXPECT_TRUE(fake->messages().empty());
  EXPECT_EQ(h.logs.count("dispatcher: save: "), 1) << h.logs.joined();
}

TEST(DispatcherPersistence, SlotConfiguredTwiceKeepsTheLaterOne) {
  DispatcherConfig config;
  // Both entries use the name "a" but differ in URL and token, so the check shows that the later
  // one replaces the earlier as a whole and the two are not mixed.
  config.slots = {{"a", "http://127.0.0.1:1", "t1"}, {"a", "http://127.0.0.1:2", "t2"}};
  config.commenter = std::make_shared<HTTPCommenter>("http://127.0.0.1:3", "x",
                                                     std::make_shared<const HttpClient>());
  config.log = [](std::string_view) {};
  auto d = NewDispatcher(config);
  const auto slots = d->slot_snapshot();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots.at("a").Config, (SlotConfig{"a", "http://127.0.0.1:2", "t2"}));
  // The token placed in a message must also be that of the later entry.
  EXPECT_THAT(d->dispatchMsg("i", "a", {}), HasSubstr("\"forgejo_token\":\"t2\""));
}

// A process killed at any point of a burst of saves leaves a state file that
// loads.
TEST(DispatcherPersistence, SigkillDuringSavesLeavesALoadableFile) {
  // SIGKILL leaves the page cache intact, so a memory file system shows the
  // same outcomes as a disk, without the cost of every fsync.
  const test_support::TempDir dir("tolvo-disp", test_support::memory_file_system());
  const std::string path = dir / "state.json";
  // The fixed seed gives the same series of delays in each run; where in a save the kill lands
  // still depends on scheduling.
  std::mt19937 random(12345);
  int loaded = 0;
  // The rounds share one path, so once a file exists, later children replace it, and each kill
  // tests the replacement of a file that was already complete.
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child builds its own dispatcher and stays in the endless loop until it is killed, so it
    // does not return into the test framework.
    if (child == 0) {
      DispatcherConfig config;
      for (int i = 1; i <= 8; ++i) config.slots.push_back({slot_name(i), "http://127.0.0.1:1", ""});
      config.commenter = std::make_shared<HTTPCommenter>("http://127.0.0.1:1", "x",
                                                         std::make_shared<const HttpClient>());
      config.state_file = path;
      config.log = [](std::string_view) {};
      Dispatcher d(config);
      for (std::int64_t n = 1;; ++n) {
        HttpRequest request;
        request.method = "POST";
        // Takes the slots in turn: n = 1 names slot 2, n = 7 names slot 8 and n = 8 names slot 1.
        // The round shifts the number, so round 3 with n = 5 sends 300005 and not a number already
        // sent in an earlier round.
        request.body = "{\"slot\":\"" + slot_name(static_cast<int>(n % 8) + 1) +
                       "\",\"pr\":" + std::to_string(n + round * 100000) + "}";
        (void)d.HandleSlotOpenedPR(request);
      }
    }
    // The first round waits until a save has finished, so there is a file from then on. Later
    // rounds kill after a random 100 to 4000 microseconds, to hit different points of start-up and
    // saving.
    if (round == 0) {
      while (!file_exists(path)) ::usleep(100);
    } else {
      ::usleep(std::uniform_int_distribution<useconds_t>(100, 4000)(random));
    }
    ::kill(child, SIGKILL);
    // Waiting for the child to end before the file is read means that no write can still be going
    // on during the checks.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A round without a file is skipped and not counted; the total at the end keeps the test from
    // passing on skipped rounds alone.
    if (!file_exists(path)) continue;
    auto text = read_file(path);
    ASSERT_TRUE(text);
    auto state = decode_state(*text);
    ASSERT_TRUE(state) << "round " << round << ": " << state.error().message() << "\n" << *text;
    // Each save writes all eight configured slots, so a smaller number would mean that part of the
    // state was lost even though the text still parsed.
    EXPECT_EQ(state->slots.size(), 8u);
    ++loaded;
  }
  EXPECT_GT(loaded, 150);
}

TEST(DispatcherCommenter, PostsWithTokenToEscapedUrl) {
  // A normal repository keeps its URL; anything else stays inside one segment.
  struct Case {
    std::string repo;
    std::string path;  // after /api/v1/repos/
  };
  // Only the first slash separates two segments; later ones become %2F, so
  // "o/r/../../../admin/users" stays the owner "o" and one long name. A percent sign is escaped as
  // well, which turns "%2F" into "%252F" and keeps it distinct from an escaped slash. A name
  // without a slash is used as a single segment.
  const Case cases[] = {
      {"o/r", "o/r"},
      {"my-org/my.repo_1", "my-org/my.repo_1"},
      {"o/r/../../../admin/users", "o/r%2F..%2F..%2F..%2Fadmin%2Fusers"},
      {"../..", "%2E%2E/%2E%2E"},
      {"o/r?x=1#y", "o/r%3Fx=1%23y"},
      {"o/r%2F", "o/r%252F"},
      {"solo", "solo"},
  };
  // comment_url only builds text, so the host does not have to exist.
  for (const auto& c : cases)
    EXPECT_EQ(comment_url("https://forge.example.invalid", c.repo, 12),
              "https://forge.example.invalid/api/v1/repos/" + c.path + "/issues/12/comments")
        << c.repo;

  // The fake knows the second repository by its escaped path, so the later post succeeds only if
  // the escapes arrive unchanged.
  fakes::FakeForgejo forgejo({"o/r", "o/r%2F..%2F..%2F..%2Fadmin%2Fusers"}, 20);
  HTTPCommenter commenter(forgejo.url(), "sekrit", std::make_shared<const HttpClient>());
  ASSERT_TRUE(commenter.PostComment("o/r", 12, "Picked up by **a** \u2014 <now>"));
  ASSERT_TRUE(commenter.PostComment("o/r/../../../admin/users", 3, "x"));
  const auto comments = forgejo.comments();
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].path, "/api/v1/repos/o/r/issues/12/comments");
  EXPECT_EQ(comments[0].token, "sekrit");
  EXPECT_EQ(comments[0].content_type, "application/json");
  // The body is compared as plain text, so the dash, the asterisks and the angle brackets must
  // come through the JSON of the request unchanged.
  EXPECT_EQ(comments[0].body, "Picked up by **a** \u2014 <now>");
  EXPECT_EQ(comments[1].path, "/api/v1/repos/o/r%2F..%2F..%2F..%2Fadmin%2Fusers/issues/3/comments");

  // The answer has blanks in front and a newline behind; the expected error has neither, so the
  // text is trimmed before it goes into the message.
  forgejo.answer_with(404, "  {\"message\":\"not found\"}\n");
  auto failed = commenter.PostComment("o/r", 12, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Forgejo returned HTTP 404: {\"message\":\"not found\"}");

  // Covers a failure with no HTTP answer at all. The error text then comes from the connection
  // attempt, and it must not contain the token either.
  HTTPCommenter nowhere("http://127.0.0.1:1", "sekrit", std::make_shared<const HttpClient>());
  auto refused = nowhere.PostComment("o/r", 1, "x");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("sekrit")));
}

}  // namespace
}  // namespace tolvo
