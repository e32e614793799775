// Many requests at once, with slots freed meanwhile: every request ends in
// exactly one outcome, no slot holds two pieces of work, the queue holds no
// duplicate.
#include <atomic>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dispatcher_harness.hpp"

namespace tolvo {
namespace {

using test_support::Harness;
using test_support::HarnessOptions;

TEST(DispatcherConcurrency, TwoHundredRequestsFiftyIssuesFourSlots) {
  HarnessOptions options;
  options.slots = 4;
  Harness h(options);
  constexpr int requests = 200;
  constexpr int issues = 50;
  constexpr int senders = 16;

  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::atomic<int> frees{0};
  std::atomic<bool> sending{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < requests; i = next++) {
        const int issue = i % issues + 1;
        if (h.comment("o/r", issue, "/claude step " + std::to_string(i)).status == 200) ++answered;
      }
    });
  }
  // The agents: a slot busy in the dispatcher finishes its work once its
  // listener has received it, sometimes reporting a pull request first, and
  // reports free, which starts a drain. While entries wait and no slot is
  // busy, a drain is started directly: an idle agent reporting free could
  // cross a drain that is handing it work, and would then free that work in
  // the dispatcher. The work is saved before it is sent, so the dispatcher
  // shows a slot busy a moment before its listener has the work.
  std::map<std::string, std::size_t> received_at_free;
  const auto has_received = [&](const std::string& name, std::int64_t issue) {
    const auto messages = h.fake(name).parsed_messages();
    if (messages.size() <= received_at_free[name]) return false;
    const Json& last = messages.back();
    return last.contains("issue") && last["issue"] == issue;
  };
  std::thread agents([&] {
    int round = 0;
    for (;;) {
      const bool waiting = !h.dispatcher->queue_snapshot().empty();
      if (!sending && !waiting) break;
      for (const auto& [name, slot] : h.dispatcher->slot_snapshot()) {
        if (slot.Status != "busy" || !has_received(name, slot.AssignedIssue)) continue;
        received_at_free[name] = h.fake(name).messages().size();
        if (++round % 3 == 0)
          (void)h.send("POST", "/slot/opened-pr",
                       "{\"slot\":\"" + name + "\",\"pr\":" +
                           std::to_string(slot.AssignedIssue % issues + 1) + "}");
        h.fake(name).done();
        if (h.free_slot(name).status == 200) ++frees;
      }
      if (waiting) h.dispatcher->start_drain();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  sending = false;
  agents.join();
  h.dispatcher->wait_idle();

  EXPECT_EQ(answered, requests);
  // One outcome per request, from the log.
  const int sticky = h.logs.count("dispatcher: routed follow-up for ");
  const int pr_owner = h.logs.count("dispatcher: routed PR follow-up for ");
  const int assigned = h.logs.count("dispatcher: assigned issue=");
  const int queued = h.logs.count("dispatcher: queued issue=");
  const int updated = h.logs.count("dispatcher: updated queued intent for ");
  const int dropped = h.logs.count("dispatcher: sticky slot ") + h.logs.count("dispatcher: PR-owner slot ");
  EXPECT_EQ(sticky + pr_owner + assigned + queued + updated + dropped, requests) << h.logs.joined();
  EXPECT_EQ(dropped, 0);
  const int drained = h.logs.count("dispatcher: queue drain: assigned ");
  for (const auto& [key, n] : {std::pair{"sticky", sticky}, {"pr_owner", pr_owner}, {"assigned", assigned},
                               {"queued", queued}, {"updated", updated}, {"drained", drained}})
    RecordProperty(key, n);

  // The comments agree with the log.
  int follow_comments = 0, picked_comments = 0, queued_comments = 0, updated_comments = 0;
  for (const auto& c : h.forgejo.comments()) {
    follow_comments += c.body.find("received your follow-up") != std::string::npos;
    picked_comments += c.body.starts_with("Picked up by **");
    queued_comments += c.body.starts_with("All slots are currently busy");
    updated_comments += c.body.starts_with("Your request is already queued");
  }
  EXPECT_EQ(follow_comments, sticky);
  EXPECT_EQ(picked_comments, pr_owner + assigned + drained);
  EXPECT_EQ(queued_comments, queued);
  EXPECT_EQ(updated_comments, updated);

  // The slots received exactly the dispatches the log reports, never two
  // pieces of work at once.
  std::size_t dispatches = 0;
  for (auto& fake : h.fakes) {
    dispatches += fake->messages().size();
    EXPECT_EQ(fake->violations(), 0) << fake->messages().size() << " messages\n" << h.logs.joined();
  }
  EXPECT_EQ(dispatches, static_cast<std::size_t>(sticky + pr_owner + assigned + drained));

  // Queue: no duplicate (repository, issue); queued + drained entries add up.
  std::set<std::pair<std::string, std::int64_t>> keys;
  const auto queue = h.dispatcher->queue_snapshot();
  for (const auto& work : queue) EXPECT_TRUE(keys.insert({work.Evt.repo, work.Evt.issue}).second);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(drained, queued);
  // The file holds the final state.
  auto saved = decode_state(*h.state_text());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->queue.size(), queue.size());
  for (const auto& [name, slot] : h.dispatcher->slot_snapshot()) {
    EXPECT_EQ(saved->slots[name].status, slot.Status);
    EXPECT_EQ(saved->slots[name].assigned_issue, slot.AssignedIssue);
  }
  EXPECT_GT(frees, 0);
}

}  // namespace
}  // namespace tolvo
