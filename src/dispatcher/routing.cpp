// Slot assignment, the queue and the queue drain.
#include "dispatcher/dispatcher.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"

namespace tolvo {
namespace {

std::string issue_repo(const wakeupEvent& event) {
  return "issue=" + std::to_string(event.issue) + " repo=" + event.repo;
}

std::string picked_up(const std::string& slot, const std::string& intent) {
  return "Picked up by **" + slot + "** \u2014 I'll get started on: " + intent;
}

}  // namespace

// Slots in no defined order: a rotation of the name order that starts at a
// random slot, so no slot is preferred by name or position.
std::vector<Dispatcher::Slot*> Dispatcher::searchOrder() {
  std::vector<Slot*> order;
  order.reserve(slots.size());
  for (auto& [name, slot] : slots) order.push_back(&slot);
  if (!order.empty()) {
    const auto start = std::uniform_int_distribution<std::size_t>(0, order.size() - 1)(rng);
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(start), order.end());
  }
  return order;
}

bool Dispatcher::isFree(const Slot& slot) const {
  return slot.state.Status == slot_free && !slot.reserved;
}

// Repository names are compared without regard to case, as the forge does.
Dispatcher::Key Dispatcher::keyOf(const std::string& repo, std::int64_t issue) {
  return Key{to_lower_ascii(repo), issue};
}

bool Dispatcher::keyDraining(const Key& key) const {
  return std::any_of(queue.begin(), queue.end(), [&](const QueueEntry& entry) {
    return entry.draining && keyOf(entry.work.Evt.repo, entry.work.Evt.issue) == key;
  });
}

std::unique_lock<std::mutex> Dispatcher::lockAfterDrainOf(const Key& key) {
  std::unique_lock lock(mu);
  drained.wait(lock, [&] { return !keyDraining(key); });
  return lock;
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slot_name,
                                    const wakeupEvent& event) const {
  Json message = Json::object();
  message["dispatcher_url"] = selfURL;
  message["event"] = event_word::dispatch;
  if (auto it = slots.find(slot_name); it != slots.end() && !it->second.state.Config.Token.empty())
    message["forgejo_token"] = it->second.state.Config.Token;
  message["intent"] = intent;
  message["issue"] = event.issue;
  if (!event.matrix_room_id.empty()) {
    if (!matrixBotToken.empty()) message["matrix_bot_token"] = matrixBotToken;
    message["matrix_room_id"] = event.matrix_room_id;
    message["matrix_source"] = true;
  }
  message["repo"] = event.repo;
  message["title"] = event.title;
  message["user"] = event.user;
  return encode(message);
}

// A slot's answer is outside text; should it echo our message back, the
// tokens we sent must not reach the log.
std::string Dispatcher::redactTokens(std::string text, const SlotConfig& slot) const {
  for (const std::string* token : {&slot.Token, &matrixBotToken}) {
    if (token->empty()) continue;
    for (auto at = text.find(*token); at != std::string::npos; at = text.find(*token, at))
      text.replace(at, token->size(), "[redacted]");
  }
  return text;
}

Result<void> Dispatcher::postToSlot(const SlotConfig& slot, const std::string& message) const {
  if (closed()) return fail("dispatcher shutting down");
  auto response = client.post_json(slot.URL + "/wakeup", message);
  if (!response) return fail(response.error());
  if (response->status < 300) return ok();
  return fail(redactTokens(returned_http("slot", *response, BodyText::trimmed), slot));
}

// Under mu: the slot already working on the event's issue.
Dispatcher::Slot* Dispatcher::stickySlot(const wakeupEvent& event) {
  for (Slot* slot : searchOrder()) {
    const auto& s = slot->state;
    if (s.Status == slot_busy && equal_fold(s.AssignedRepo, event.repo) &&
        s.AssignedIssue == event.issue)
      return slot;
  }
  return nullptr;
}

// Under mu: a free slot that opened the pull request the event is about. The
// repository is not compared.
Dispatcher::Slot* Dispatcher::prOwnerSlot(const wakeupEvent& event) {
  if (event.issue == 0) return nullptr;
  for (Slot* slot : searchOrder()) {
    if (isFree(*slot) && slot->state.OpenedPR == event.issue) return slot;
  }
  return nullptr;
}

// Under mu: chooses where the request goes and sends it there; a request no
// slot takes is queued.
Dispatcher::Routed Dispatcher::assign(const std::string& intent, const wakeupEvent& event,
                                      const Timestamp& comment_at) {
  if (Slot* sticky = stickySlot(event)) {
    const auto& config = sticky->state.Config;
    if (auto sent = postToSlot(config, dispatchMsg(intent, config.Name, event)); !sent) {
      log("dispatcher: sticky slot " + config.Name + " unreachable: " + sent.error().message());
      return {};
    }
    // Only a stop written after this follow-up stops the work now.
    sticky->state.AssignedCommentAt.at = std::max(sticky->state.AssignedCommentAt.at, comment_at.at);
    return {Outcome::sticky, config.Name};
  }
  if (Slot* owner = prOwnerSlot(event)) {
    const auto& config = owner->state.Config;
    if (auto identity = verifySlotIdentity(config); !identity) {
      log("dispatcher: PR-owner slot " + config.Name + " identity check failed: " +
          identity.error().message());
      return {};
    }
    if (auto sent = postToSlot(config, dispatchMsg(intent, config.Name, event)); !sent) {
      log("dispatcher: PR-owner slot " + config.Name + " unreachable: " + sent.error().message());
      return {};
    }
    mark_busy(owner->state, event, OpenedPrOnAssign::clear, comment_at);
    return {Outcome::pr_owner, config.Name};
  }
  for (Slot* slot : searchOrder()) {
    if (!isFree(*slot)) continue;
    const auto& config = slot->state.Config;
    if (auto identity = verifySlotIdentity(config); !identity) {
      log("dispatcher: slot " + config.Name + " identity check failed: " +
          identity.error().message());
      continue;
    }
    if (auto sent = postToSlot(config, dispatchMsg(intent, config.Name, event)); !sent) {
      log("dispatcher: slot " + config.Name + " unreachable: " + sent.error().message());
      continue;
    }
    mark_busy(slot->state, event, OpenedPrOnAssign::keep, comment_at);
    return {Outcome::free_slot, config.Name};
  }
  return enqueue(intent, event, comment_at);
}

// Under mu: queues the request, or replaces the intent of the one already
// queued for the same issue (which keeps its place and its waiting time).
Dispatcher::Routed Dispatcher::enqueue(const std::string& intent, const wakeupEvent& event,
                                       const Timestamp& comment_at) {
  Routed routed;
  auto same = std::find_if(queue.begin(), queue.end(), [&](const QueueEntry& entry) {
    return equal_fold(entry.work.Evt.repo, event.repo) && entry.work.Evt.issue == event.issue;
  });
  if (same != queue.end()) {
    same->work = queuedWork{event, intent, same->work.QueuedAt,
                            Timestamp{std::max(same->work.CommentAt.at, comment_at.at)}};
    routed.outcome = Outcome::updated;
  } else {
    queue.push_back(QueueEntry{queuedWork{event, intent, Timestamp::now(), comment_at}, false});
    routed.outcome = Outcome::queued;
  }
  routed.queue_length = queue.size();
  return routed;
}

// Logs the outcome and answers on the issue (not for chat requests).
void Dispatcher::acknowledge(const Routed& routed, const std::string& intent,
                             const wakeupEvent& event) {
  const bool comment = !event.repo.empty();
  auto post = [&](ForgejoCommenter& writer, const std::string& body, std::string_view failure) {
    if (!comment || closed()) return;
    if (auto posted = writer.PostComment(event.repo, event.issue, body); !posted)
      log(std::string(failure) + posted.error().message());
  };
  const std::string& slot_name = routed.slot;
  switch (routed.outcome) {
    case Outcome::sticky:
      log("dispatcher: routed follow-up for " + issue_repo(event) + " to existing slot=" +
          slot_name);
      post(commenterFor(slot_name), "**" + slot_name + "** received your follow-up: " + intent,
           "dispatcher: post follow-up ack comment failed: ");
      break;
    case Outcome::pr_owner:
      log("dispatcher: routed PR follow-up for " + issue_repo(event) + " to PR-owner slot=" +
          slot_name);
      post(commenterFor(slot_name), picked_up(slot_name, intent),
           "dispatcher: post PR-owner ack comment failed: ");
      break;
    case Outcome::free_slot:
      log("dispatcher: assigned " + issue_repo(event) + " to slot=" + slot_name);
      post(commenterFor(slot_name), picked_up(slot_name, intent),
           "dispatcher: post ack comment failed: ");
      break;
    case Outcome::queued:
      log("dispatcher: queued " + issue_repo(event) + " (queue len=" +
          std::to_string(routed.queue_length) + ")");
      post(*commenter,
           "All slots are currently busy \u2014 your request has been queued and will be picked "
           "up when one becomes available.",
           "dispatcher: post queued-ack comment failed: ");
      break;
    case Outcome::updated:
      log("dispatcher: updated queued intent for " + issue_repo(event));
      post(*commenter, "Your request is already queued \u2014 updated the intent to: " + intent,
           "dispatcher: post queue-update-ack comment failed: ");
      break;
    case Outcome::none:
      break;
  }
}

Result<void> Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& event,
                                       const Timestamp& comment_at) {
  if (closed()) return ok();
  Routed routed;
  {
    auto lock = lockAfterDrainOf(keyOf(event.repo, event.issue));
    routed = assign(intent, event, comment_at);
  }
  // A follow-up whose slot could not be reached changed nothing.
  if (routed.outcome == Outcome::none) return ok();
  auto saved = save();
  // Work a slot took is under way and acknowledged as such; a queued request
  // is only promised once the state file holds it. Either way the entry stays
  // in memory and a drain serves it.
  if (!saved && (routed.outcome == Outcome::queued || routed.outcome == Outcome::updated)) {
    log("dispatcher: not acknowledging queued " + issue_repo(event) +
        ": state file not saved: " + saved.error().message());
    return fail_wrap("saving the queue", saved.error());
  }
  acknowledge(routed, intent, event);
  return ok();
}

void Dispatcher::startDrain() {
  startBackground([this] { tryDrainQueue(); });
}

// The drain reserves its slot and its entry while it checks and sends without
// mu: no other dispatch or drain takes the slot, the entry stays in the queue
// (and in the state file) until it is assigned, and a request or stop for the
// same issue waits for the outcome instead of missing the entry.
//
// Each round hands one entry to one slot. A slot that fails its identity check
// or refuses the message is passed over for the rest of this drain, and the
// drain goes on while a free slot and a waiting entry remain, so queued work
// never waits beside a free slot.
void Dispatcher::tryDrainQueue() {
  std::set<std::string> passed_over;
  for (;;) {
    if (closed()) return;
    std::list<QueueEntry>::iterator entry;
    Slot* slot = nullptr;
    queuedWork work;
    {
      std::lock_guard lock(mu);
      entry = std::find_if(queue.begin(), queue.end(), [&](const QueueEntry& e) {
        return !e.draining && !keyDraining(keyOf(e.work.Evt.repo, e.work.Evt.issue));
      });
      if (entry == queue.end()) return;
      for (Slot* candidate : searchOrder()) {
        if (isFree(*candidate) && !passed_over.count(candidate->state.Config.Name)) {
          slot = candidate;
          break;
        }
      }
      if (!slot) return;
      entry->draining = true;
      slot->reserved = true;
      work = entry->work;
    }
    const SlotConfig& config = slot->state.Config;  // never changes after construction

    auto release = [&] {
      {
        std::lock_guard lock(mu);
        entry->draining = false;
        slot->reserved = false;
      }
      drained.notify_all();
      passed_over.insert(config.Name);
    };
    if (auto identity = verifySlotIdentity(config); !identity) {
      log("dispatcher: queue drain: slot " + config.Name + " identity check failed: " +
          identity.error().message());
      release();
      continue;
    }
    if (auto sent = postToSlot(config, dispatchMsg(work.Intent, config.Name, work.Evt)); !sent) {
      log("dispatcher: queue drain: slot " + config.Name + " unreachable: " + sent.error().message());
      release();
      continue;
    }
    {
      std::lock_guard lock(mu);
      mark_busy(slot->state, work.Evt, OpenedPrOnAssign::keep, work.CommentAt);
      slot->reserved = false;
      queue.erase(entry);
    }
    drained.notify_all();
    (void)save();  // logged there; the slot has the work either way
    log("dispatcher: queue drain: assigned " + issue_repo(work.Evt) + " to slot=" + config.Name);
    if (!work.Evt.repo.empty() && !closed()) {
      if (auto posted = commenterFor(config.Name)
                            .PostComment(work.Evt.repo, work.Evt.issue,
                                         picked_up(config.Name, work.Intent));
          !posted)
        log("dispatcher: post queue-drain ack failed: " + posted.error().message());
    }
  }
}

}  // namespace tolvo
