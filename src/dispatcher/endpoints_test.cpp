/*
 * Drives the dispatcher's HTTP routes through a Harness with fake slots, and compares status,
 * body, log lines, slot snapshots and the messages the fakes received. Where a test needs busy
 * slots or a queue, it sends issue comments first, then the request under test, and reads what
 * that left behind. Each test builds its own Harness, so no slot, queue or log carries over to the
 * next. Successful bodies are compared as exact text, which also pins member order, number
 * spelling and escaping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dispatcher_harness.hpp"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::Harness;
using test_support::HarnessOptions;
using test_support::slot_name;

// Refused requests: the answer, and no change to slots, queue or file.
TEST(Endpoints, StatusCodesAndBodies) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // The expected texts end in a newline that the handlers' own strings lack, so it belongs to the
  // answer as sent. For pr, 0 and -3 decode as integers and are stopped by the handler's range
  // check, while "4" and 4.5 already fail to decode; all four must give the same 400.
  const Case cases[] = {
      {"GET", "/slot/free", "", 405, "method not allowed\n"},
      {"POST", "/slot/free", "{}", 400, "slot is required\n"},
      {"POST", "/slot/free", "null", 400, "slot is required\n"},
      {"POST", "/slot/free", "[\"tolvo-slot-1\"]", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":1})", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"nope"})", 404, "unknown slot\n"},
      {"GET", "/slot/opened-pr", "", 405, "method not allowed\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":0})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":-3})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"pr":4})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":"4"})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pr":4.5})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"nope","pr":4})", 404, "unknown slot\n"},
      {"POST", "/slots", "", 405, "method not allowed\n"},
      {"DELETE", "/queue", "", 405, "method not allowed\n"},
      {"GET", "/broadcast", "", 405, "method not allowed\n"},
      {"POST", "/broadcast", "[1]", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "null", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "{\"a\":", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "{\"message\":\"" + std::string(70000, 'm') + "\"}", 400, "invalid JSON\n"},
      // Bodies are read up to 65 536 bytes on every route: what lies past the
      // cut is not seen, so these no longer parse.
      {"POST", "/slot/free", R"({"slot":")" + std::string(70000, 's') + "\"}", 400,
       "slot is required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-1","pad":")" + std::string(70000, 'p') + R"(","pr":4})",
       400, "slot and pr are required\n"},
      {"GET", "/healthz", "", 200, ""},
      {"POST", "/healthz", "{}", 200, ""},
      {"GET", "/nowhere", "", 404, "404 page not found\n"},
      {"GET", "/slots/", "", 404, "404 page not found\n"},
  };
  // One Harness serves all the cases, so the checks after the loop cover them together: a single
  // refused request that saved, logged or reached a slot would show there.
  Harness h;
  for (const auto& c : cases) {
    auto response = h.send(c.method, c.path, c.body);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(response.body, c.answer) << c.method << " " << c.path << " " << c.body.substr(0, 60);
  }
  EXPECT_FALSE(h.state_text());
  for (const auto& [name, slot] : h.dispatcher->slot_snapshot()) {
    EXPECT_EQ(slot.Status, "free");
    EXPECT_EQ(slot.OpenedPR, 0);
  }
  for (auto& fake : h.fakes) EXPECT_TRUE(fake->messages().empty());
  EXPECT_TRUE(h.logs.lines().empty()) << h.logs.joined();
}

TEST(Endpoints, SlotFreeKeepsOpenedPrAndDrains) {
  HarnessOptions options;
  options.slots = 1;
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 5, "/claude a").status, 200);
  // The capitalised member names are deliberate: the report must be accepted whatever the case of
  // its keys.
  ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"Slot":"tolvo-slot-1","PR":31})").status, 200);
  EXPECT_TRUE(h.logs.has("dispatcher: slot tolvo-slot-1 recorded opened PR #31"));
  ASSERT_EQ(h.comment("o/r", 6, "/claude b").status, 200);  // queued
  h.fake(slot_name(1)).done();
  auto response = h.free_slot(slot_name(1));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  // The handler only starts the drain before it answers, so the slot is read after the dispatcher
  // has gone idle.
  h.dispatcher->wait_idle();
  EXPECT_TRUE(h.logs.has("dispatcher: slot tolvo-slot-1 marked free"));
  const auto slot = h.dispatcher->slot_snapshot().at(slot_name(1));
  // The PR was reported while the slot worked on issue 5; it must outlast both the freeing and the
  // assignment of issue 6.
  EXPECT_EQ(slot.OpenedPR, 31);
  EXPECT_EQ(slot.AssignedIssue, 6);  // drained
  EXPECT_TRUE(h.dispatcher->queue_snapshot().empty());

  // Freeing a free slot behaves the same; the time goes back to zero.
  h.fake(slot_name(1)).done();
  ASSERT_EQ(h.free_slot(slot_name(1)).status, 200);
  ASSERT_EQ(h.free_slot(slot_name(1)).status, 200);
  h.dispatcher->wait_idle();
  // Three in all: the free that let issue 6 in, the one that ended issue 6, and the one sent to a
  // slot already free.
  EXPECT_EQ(h.logs.count("dispatcher: slot tolvo-slot-1 marked free"), 3);
  EXPECT_THAT(*h.state_text(), HasSubstr("\"assigned_at\": \"0001-01-01T00:00:00Z\",\n      \"opened_pr\": 31"));
}

TEST(Endpoints, SlotsAndQueueViews) {
  HarnessOptions options;
  options.slots = 2;
  // Both tokens contain "secret", so the search of the /slots body below would catch either of
  // them.
  options.slot_tokens = {"very-secret-1", "very-secret-2"};
  Harness h(options);
  auto empty_queue = h.send("GET", "/queue");
  EXPECT_EQ(empty_queue.status, 200);
  EXPECT_EQ(empty_queue.body, "[]\n");
  EXPECT_EQ(header_value(empty_queue.headers, "Content-Type"), "application/json");

  // Reported before any work is assigned and for slot 2 alone, so the view has one slot with
  // opened_pr and one that must leave the member out.
  ASSERT_EQ(h.send("POST", "/slot/opened-pr", R"({"slot":"tolvo-slot-2","pr":3})").status, 200);
  ASSERT_EQ(h.comment("o/r", 1, "/claude a").status, 200);
  ASSERT_EQ(h.comment("o/r", 2, "/claude b").status, 200);
  // Two slots are already taken by issues 1 and 2, so this request waits and queue_length becomes
  // 1. Its angle brackets test the escaping in the queue view.
  ASSERT_EQ(h.comment("o/r", 7, "/claude <c>").status, 200);
  // Which slot took which issue, and when, is not fixed in advance; the expected text takes both
  // from this snapshot.
  const auto slots = h.dispatcher->slot_snapshot();
  auto response = h.send("GET", "/slots");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(header_value(response.headers, "Content-Type"), "application/json");
  std::string want = "{\"queue_length\":1,\"slots\":{";
  for (int i = 1; i <= 2; ++i) {
    const auto& s = slots.at(slot_name(i));
    // The std::string in the middle is needed: without it, the + would have two plain character
    // pointers to add.
    want += (i == 2 ? "," : "") + std::string("\"") + slot_name(i) + "\":{\"Config\":{\"Name\":\"" +
            slot_name(i) + "\",\"URL\":\"" + h.fake(slot_name(i)).url() + "\"},\"status\":\"busy\"," +
            "\"assigned_issue\":" + std::to_string(s.AssignedIssue) + ",\"assigned_repo\":\"o/r\"," +
            "\"assigned_at\":\"" + format_rfc3339(s.AssignedAt) + "\"" +
            (s.OpenedPR ? ",\"opened_pr\":" + std::to_string(s.OpenedPR) : "") + ",\"reachable\":\"yes\"}";
  }
  want += "}}\n";
  EXPECT_EQ(response.body, want);
  EXPECT_THAT(response.body, Not(HasSubstr("secret")));

  auto queue = h.send("GET", "/queue");
  EXPECT_EQ(queue.body,
            "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":7,\"title\":\"Issue 7\","
            "\"user\":\"alice\",\"comment\":\"/claude \\u003cc\\u003e\"},\"intent\":\"\\u003cc\\u003e\","
            "\"queued_at\":\"" +
                format_rfc3339(h.dispatcher->queue_snapshot().at(0).QueuedAt) + "\"}]\n");
}

TEST(Endpoints, BroadcastReachesEverySlot) {
  HarnessOptions options;
  options.slots = 3;
  // Bounds the wait for the slot that hangs further down; the broadcast posts to slots one after
  // another, so that wait delays the whole answer.
  options.slot_timeout = std::chrono::milliseconds(300);
  Harness h(options);
  ASSERT_EQ(h.comment("o/r", 1, "/claude busy one").status, 200);
  const auto busy = *h.busy_on("o/r", 1);
  auto response = h.send("POST", "/broadcast", R"({"message":"restart <now>","n":1,"f":2.5,"big":1e3,"nested":{"z":[true,null]}})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"failed\":0,\"sent\":3}\n");
  EXPECT_EQ(header_value(response.headers, "Content-Type"), "application/json");
  // Members arrive sorted by name, not in the order sent, because the message is rebuilt as a
  // Json; the added event therefore lands between big and f.
  for (auto& fake : h.fakes)
    EXPECT_EQ(fake->messages().back(),
              R"({"big":1000,"event":"broadcast","f":2.5,"message":"restart \u003cnow\u003e","n":1,"nested":{"z":[true,null]}})");
  EXPECT_TRUE(h.logs.has("dispatcher: broadcast sent=3 failed=0"));

  // Numbers pass as doubles, each in its shortest form.
  response = h.send("POST", "/broadcast",
                    R"({"a":1e-7,"b":1e20,"c":-0,"c2":[-0.0,-0,"-0"],"d":12345678901234567890,"e":0.000001,"f":1e21,"g":1.50,"h":[1e-0,2E-0]})");
  EXPECT_EQ(response.status, 200);
  // A bare -0 keeps its sign, while the string "-0" and the exponents in 1e-0 and 2E-0 are left
  // alone, giving 1 and 2. The 20-digit integer exceeds a double's precision and comes back as
  // 12345678901234567000. 1e20 is written out in full, 1e21 with an exponent.
  for (auto& fake : h.fakes)
    EXPECT_EQ(fake->messages().back(),
              R"({"a":1e-7,"b":100000000000000000000,"c":-0,"c2":[-0,-0,"-0"],"d":12345678901234567000,"e":0.000001,"event":"broadcast","f":1e+21,"g":1.5,"h":[1,2]})");

  // An event member is kept whatever its value; failing slots are counted.
  h.fake(slot_name(2)).wakeup_answer(502, "bad gateway");
  h.fake(slot_name(3)).hang();
  // Only the presence of event matters, so 7 is not replaced by the default word. Slot 2 answers
  // 502 and slot 3 times out, hence failed 2 and sent 1, yet the broadcast itself still answers
  // 200.
  response = h.send("POST", "/broadcast", R"({"event":7})");
  h.fake(slot_name(3)).release();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"failed\":2,\"sent\":1}\n") << h.logs.joined();
  EXPECT_EQ(h.fake(slot_name(1)).messages().back(), R"({"event":7})");
  EXPECT_TRUE(h.logs.has("dispatcher: broadcast to slot tolvo-slot-2 failed: slot returned HTTP 502: bad gateway"));
  // Matched by its beginning only, leaving the wording of the timeout error open.
  EXPECT_EQ(h.logs.count("dispatcher: broadcast to slot tolvo-slot-3 failed: "), 1);
  EXPECT_TRUE(h.logs.has("dispatcher: broadcast sent=1 failed=2"));
  // No state change, no save beyond the dispatch's.
  EXPECT_EQ(h.dispatcher->slot_snapshot().at(busy).Status, "busy");
}

}  // namespace
}  // namespace tolvo
