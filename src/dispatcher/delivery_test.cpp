// Reachability and delivery: unreachable slots are shown and asked again,
// queued work reaches a slot as soon as it answers, and a message whose fate
// is unknown goes again with the same id to the same slot only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fakes/forgejo.hpp"
#include "platform/files.hpp"
#include "support/dispatcher_harness.hpp"
#include "support/eventually.hpp"
#include "support/held_listener.hpp"
#include "support/temp_dir.hpp"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;
using test_support::Harness;
using test_support::HarnessOptions;
using test_support::HeldListener;
using test_support::slot_name;

constexpr DispatcherConfig::ProbeTimes quick_probes{std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(40),
                                                    std::chrono::milliseconds(30)};

std::string reachable_of(Harness& h, const std::string& slot) {
  auto slots = Json::parse(h.send("GET", "/slots").body, nullptr, false);
  return slots["slots"][slot]["reachable"].get<std::string>();
}

TEST(Reachability, ShownAndQueuedWorkReachesTheSlotThatAnswersAgain) {
  HarnessOptions options;
  options.probe = quick_probes;
  Harness h(options);
  h.fake(slot_name(1)).wakeup_answer(503, "log full");  // passes /healthz, refuses the dispatch
  h.fake(slot_name(2)).report_name("tolvo-slot-7");
  ASSERT_EQ(h.comment("o/r", 1, "/claude go").status, 200);
  EXPECT_TRUE(h.logs.has("dispatcher: queued issue=1 repo=o/r (queue len=1)")) << h.logs.joined();
  // Slot 1 passes /healthz between refusals, so it shows "yes" for moments.
  EXPECT_TRUE(eventually([&] { return reachable_of(h, slot_name(1)) == "no"; }));
  EXPECT_EQ(reachable_of(h, slot_name(2)), "wrong_slot");
  auto slots = Json::parse(h.send("GET", "/slots").body, nullptr, false);
  EXPECT_EQ(slots["slots"][slot_name(1)]["status"], "free");  // status keeps its two values

  // The prober keeps asking both, with back-off; the wrong slot is logged once.
  ASSERT_TRUE(eventually([&] { return h.fake(slot_name(2)).healthz_calls() >= 4; }));
  EXPECT_EQ(h.logs.count("dispatcher: slot tolvo-slot-2 answers as another slot"), 1);
  EXPECT_TRUE(h.dispatcher->queue_snapshot().size() == 1);

  // Slot 1 takes messages again: the queued request reaches it without
  // anyone reporting a slot free.
  h.fake(slot_name(1)).wakeup_answer(200, "");
  ASSERT_TRUE(eventually([&] { return h.busy_on("o/r", 1) == slot_name(1); })) << h.logs.joined();
  h.dispatcher->wait_idle();
  EXPECT_TRUE(h.dispatcher->queue_snapshot().empty());
  EXPECT_EQ(reachable_of(h, slot_name(1)), "yes");
  EXPECT_TRUE(h.logs.has("dispatcher: queue drain: assigned issue=1 repo=o/r to slot=tolvo-slot-1"));
  EXPECT_EQ(h.fake(slot_name(1)).messages().size(), 1u);
  EXPECT_TRUE(h.fake(slot_name(2)).messages().empty());
  const auto comments = h.forgejo.comments();
  ASSERT_EQ(comments.size(), 2u);  // queued, then picked up
  EXPECT_THAT(comments[1].body, HasSubstr("Picked up by **tolvo-slot-1**"));
}

// The dispatcher with held-answer listeners and a stand-in Forgejo.
struct DeliveryRig {
  explicit DeliveryRig(int slots) {
    for (int i = 1; i <= slots; ++i) listeners.push_back(std::make_unique<HeldListener>(slot_name(i)));
  }
  ~DeliveryRig() {
    dispatcher.reset();
    std::filesystem::remove_all(dir);
  }
  void start(bool load = false) {
    DispatcherConfig config;
    config.self_url = "http://127.0.0.1:18081";
    for (std::size_t i = 0; i < listeners.size(); ++i)
      config.slots.push_back({slot_name(static_cast<int>(i) + 1), listeners[i]->url(), ""});
    config.commenter = std::make_shared<HTTPCommenter>(forgejo.url(), "t",
                                                       std::make_shared<const HttpClient>());
    config.state_file = dir + "/state.json";
    config.log = logs.fn();
    config.slot_timeout = std::chrono::milliseconds(300);
    config.probe = quick_probes;
    dispatcher = NewDispatcher(config);
    if (load) dispatcher->load();
  }
  std::string state() const { return read_file(dir + "/state.json").value_or(""); }

  test_support::TempDir scratch{"tolvo-delivery", test_support::memory_file_system()};
  std::string dir = scratch.str();
  std::vector<std::unique_ptr<HeldListener>> listeners;
  fakes::FakeForgejo forgejo{{"o/r"}};
  test_support::LogCapture logs;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST(Delivery, TimedOutDispatchGoesAgainWithTheSameIdToTheSameSlotOnly) {
  DeliveryRig rig(2);
  for (auto& l : rig.listeners) l->hold();
  rig.start();
  const wakeupEvent event{.event = "issue_comment", .repo = "o/r", .issue = 4, .user = "alice"};
  // Held, not failed: the request is saved, so it is answered as taken.
  ASSERT_TRUE(rig.dispatcher->dispatchIssue("fix it", event));
  int first = rig.listeners[0]->bodies().empty() ? 1 : 0;
  HeldListener& chosen = *rig.listeners[static_cast<std::size_t>(first)];
  HeldListener& other = *rig.listeners[static_cast<std::size_t>(1 - first)];
  ASSERT_EQ(chosen.bodies().size(), 1u);
  EXPECT_THAT(rig.state(), HasSubstr("\"in_flight\""));
  EXPECT_TRUE(rig.forgejo.comments().empty());  // not acknowledged until it is delivered
  const std::string name = slot_name(first + 1);
  EXPECT_EQ(rig.dispatcher->slot_snapshot().at(name).reachable, Reachable::no);

  for (auto& l : rig.listeners) l->answer(200);
  ASSERT_TRUE(eventually([&] { return rig.forgejo.comments().size() == 1; })) << rig.logs.joined();
  const auto sent = chosen.messages();
  ASSERT_GE(sent.size(), 2u);
  std::set<std::string> ids;
  for (const auto& m : sent) ids.insert(m["dispatch_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->size(), 32u);
  EXPECT_TRUE(other.bodies().empty());
  EXPECT_EQ(rig.forgejo.comments()[0].body, "Picked up by **" + name + "** \u2014 I'll get started on: fix it");
  EXPECT_EQ(rig.dispatcher->slot_snapshot().at(name).Status, "busy");
  EXPECT_EQ(rig.dispatcher->slot_snapshot().at(name).reachable, Reachable::yes);
  EXPECT_THAT(rig.state(), Not(HasSubstr("\"in_flight\"")));
}

// A message saved in flight when the dispatcher stopped goes again after the
// restart, with its id, to its slot; what the slot answers decides the rest.
TEST(Delivery, RestartSendsHeldMessagesAgain) {
  struct Case {
    std::string name;
    std::string slot;        // tolvo-slot-1's stored state
    int answer;              // the listener's answer; 0: nobody listens
    std::string status;      // tolvo-slot-1 afterwards
    std::size_t queue;       // entries afterwards
    std::size_t comments;
  };
  const std::string evt = R"("evt": {"event": "issue_comment", "repo": "o/r", "issue": 6}, "intent": "six")";
  const std::string busy = R"("status": "busy", "assigned_issue": 6, "assigned_repo": "o/r", "assigned_at": "2026-01-01T00:00:00Z")";
  const std::vector<Case> cases = {
      {"delivered", "{" + busy + R"(, "in_flight": {"dispatch_id": "0123abcd", "kind": "assign", )" + evt + "}}",
       200, "busy", 0, 1},
      {"refused by the listener", "{" + busy + R"(, "in_flight": {"dispatch_id": "0123abcd", "kind": "drain", )" + evt + "}}",
       503, "free", 1, 0},
      {"follow-up refused", "{" + busy + R"(, "in_flight": {"dispatch_id": "0123abcd", "kind": "follow_up", )" + evt + "}}",
       503, "busy", 0, 0},
      // The first send may have arrived before the restart: a listener that
      // is down now does not release it to another slot.
      {"listener down", "{" + busy + R"(, "in_flight": {"dispatch_id": "0123abcd", "kind": "assign", )" + evt + "}}",
       0, "busy", 0, 0},
      {"stop", R"({"status": "free", "assigned_at": "2026-01-01T00:00:00Z", "in_flight": {"kind": "stop", "evt": {"repo": "o/r", "issue": 6}, "intent": ""}})",
       200, "free", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryRig rig(2);
    // Port 1: nobody listens, every connection is refused.
    const std::string url = c.answer == 0 ? "http://127.0.0.1:1" : rig.listeners[0]->url();
    if (c.answer != 0) rig.listeners[0]->answer(c.answer);
    ASSERT_TRUE(write_file_atomic(rig.dir + "/state.json",
                                  R"({"slots": {"tolvo-slot-1": )" + c.slot + "}}", 0644));
    {
      DispatcherConfig config;
      config.slots = {{slot_name(1), url, ""}, {slot_name(2), rig.listeners[1]->url(), ""}};
      config.commenter = std::make_shared<HTTPCommenter>(rig.forgejo.url(), "t",
                                                         std::make_shared<const HttpClient>());
      config.state_file = rig.dir + "/state.json";
      config.log = rig.logs.fn();
      config.slot_timeout = std::chrono::milliseconds(300);
      config.probe = quick_probes;
      rig.dispatcher = NewDispatcher(config);
      rig.dispatcher->load();
    }
    if (c.answer == 0) {
      ASSERT_TRUE(eventually([&] { return rig.logs.count("tolvo-slot-1 unreachable") >= 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return rig.state().find("in_flight") == std::string::npos; }))
          << rig.logs.joined();
      const auto sent = rig.listeners[0]->messages();
      ASSERT_GE(sent.size(), 1u);
      if (c.name != "stop") EXPECT_EQ(sent[0]["dispatch_id"], "0123abcd");
      if (c.name == "stop") EXPECT_EQ(rig.listeners[0]->bodies()[0], R"({"event":"stop","issue":6,"repo":"o/r"})");
    }
    if (c.queue == 1) {
      // Back at the front of the queue: the other slot takes it.
      ASSERT_TRUE(eventually([&] { return rig.listeners[1]->bodies().size() == 1; }));
      rig.dispatcher->wait_idle();
      EXPECT_EQ(rig.listeners[1]->messages()[0]["intent"], "six");
      EXPECT_NE(rig.listeners[1]->messages()[0]["dispatch_id"], "0123abcd");
      ASSERT_TRUE(eventually([&] { return rig.forgejo.comments().size() == 1; }));
      continue;
    }
    rig.dispatcher->wait_idle();
    const auto slot = rig.dispatcher->slot_snapshot().at(slot_name(1));
    EXPECT_EQ(slot.Status, c.status);
    EXPECT_EQ(rig.dispatcher->queue_snapshot().size(), c.queue);
    ASSERT_TRUE(eventually([&] { return rig.forgejo.comments().size() == c.comments; }));
    EXPECT_TRUE(rig.listeners[1]->bodies().empty());
    if (c.answer == 0) EXPECT_THAT(rig.state(), HasSubstr("\"dispatch_id\": \"0123abcd\""));
  }
}

// A busy slot whose listener does not answer at start-up keeps its work,
// shown unreachable, until it answers or its agent reports it done.
TEST(Delivery, BusySlotThatDoesNotAnswerAtStartUpStaysBusy) {
  HarnessOptions options;
  options.slots = 2;
  options.start = false;
  options.probe = quick_probes;
  Harness h(options);
  h.fake(slot_name(1)).healthz_status(503);
  h.fake(slot_name(2)).report_name("tolvo-slot-9");
  ASSERT_TRUE(write_file_atomic(h.state_path, R"({"slots": {
    "tolvo-slot-1": {"status": "busy", "assigned_issue": 5, "assigned_repo": "o/r", "assigned_at": "2026-03-04T05:06:07Z"},
    "tolvo-slot-2": {"status": "busy", "assigned_issue": 6, "assigned_repo": "o/r", "assigned_at": "2026-03-04T05:06:07Z"}}})",
                                0644));
  h.start([](Dispatcher& d) { d.load(); });
  EXPECT_EQ(h.busy_on("o/r", 5), slot_name(1));
  EXPECT_EQ(h.busy_on("o/r", 6), slot_name(2));
  // Slot 1 passes /healthz between refusals, so it shows "yes" for moments.
  EXPECT_TRUE(eventually([&] { return reachable_of(h, slot_name(1)) == "no"; }));
  EXPECT_EQ(reachable_of(h, slot_name(2)), "wrong_slot");
  EXPECT_TRUE(h.logs.has("dispatcher: load: slot tolvo-slot-1 was busy (issue=5) but healthz failed "
                         "(healthz returned 503) \u2014 keeping it busy until it answers or is freed"));
  // A new request does not take either slot.
  ASSERT_EQ(h.comment("o/r", 7, "/claude seven").status, 200);
  EXPECT_EQ(h.dispatcher->queue_snapshot().size(), 1u);

  h.fake(slot_name(1)).healthz_status(200);
  ASSERT_TRUE(eventually([&] { return reachable_of(h, slot_name(1)) == "yes"; }));
  EXPECT_EQ(h.busy_on("o/r", 5), slot_name(1));  // answering changes no assignment
  h.fake(slot_name(2)).done();
  ASSERT_EQ(h.free_slot(slot_name(2)).status, 200);
  h.dispatcher->wait_idle();
  EXPECT_FALSE(h.busy_on("o/r", 6));
  EXPECT_EQ(h.dispatcher->queue_snapshot().size(), 1u);  // slot 2 still answers as another slot
}

}  // namespace
}  // namespace tolvo
