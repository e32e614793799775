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
std::vector<Dispatcher::Slot*> Dispatcher::search_order() {
  std::vector<Slot*> order;
  order.reserve(slots.size());
  for (auto& [name, slot] : slots) order.push_back(&slot);
  if (!order.empty()) {
    const auto start = std::uniform_int_distribution<std::size_t>(0, order.size() - 1)(rng);
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(start), order.end());
  }
  return order;
}

bool Dispatcher::is_free(const Slot& slot) const {
  return slot.state.Status == slot_free && slot.state.reachable == Reachable::yes && !slot.calling &&
         !slot.in_flight;
}

// Repository names are compared without regard to case, as the forge does.
Dispatcher::Key Dispatcher::key_of(const std::string& repo, std::int64_t issue) {
  return Key{to_lower_ascii(repo), issue};
}

void Dispatcher::claim(const Key& key) {
  std::unique_lock lock(mu);
  settled.wait(lock, [&] { return !claims.contains(key); });
  claims.insert(key);
}

bool Dispatcher::try_claim(const Key& key) { return claims.insert(key).second; }

// A drain passes over entries whose issue is claimed; one left queued under
// the claim starts a drain of its own when a slot could take it.
void Dispatcher::unclaim(const Key& key) {
  bool drain = false;
  {
    std::lock_guard lock(mu);
    claims.erase(key);
    const bool waiting = std::any_of(queue.begin(), queue.end(), [&](const queuedWork& work) {
      return key_of(work.Evt.repo, work.Evt.issue) == key;
    });
    drain = waiting && std::any_of(slots.begin(), slots.end(),
                                   [&](const auto& entry) { return is_free(entry.second); });
  }
  settled.notify_all();
  if (drain) start_drain();
}

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slot_name,
                                    const wakeupEvent& event, const std::string& dispatch_id) const {
  Json message = Json::object();
  if (!dispatch_id.empty()) message["dispatch_id"] = dispatch_id;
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
std::string Dispatcher::redact_tokens(std::string text, const SlotConfig& slot) const {
  for (const std::string* token : {&slot.Token, &matrixBotToken}) {
    if (token->empty()) continue;
    for (auto at = text.find(*token); at != std::string::npos; at = text.find(*token, at))
      text.replace(at, token->size(), "[redacted]");
  }
  return text;
}

Result<void> Dispatcher::postToSlot(const SlotConfig& slot, const std::string& message,
                                    PostFailure* failure) const {
  PostFailure ignored;
  PostFailure& how = failure ? *failure : ignored;
  how = PostFailure::not_connected;
  if (closed()) return fail("dispatcher shutting down");
  auto response = client.post_json(slot.URL + "/wakeup", message);
  if (!response) {
    // The client names a connection that could not be made "dial tcp ...:
    // connect: ..."; anything later (a time-out, a broken connection) leaves
    // open whether the message arrived.
    const bool connected = response.error().message().find(": connect: ") == std::string::npos;
    how = connected ? PostFailure::unknown : PostFailure::not_connected;
    return fail(response.error());
  }
  how = PostFailure::refused;
  if (response->status < 300) return ok();
  return fail(redact_tokens(returned_http("slot", *response, BodyText::trimmed), slot));
}

// Under mu: the slot already working on the event's issue.
Dispatcher::Slot* Dispatcher::sticky_slot(const wakeupEvent& event) {
  for (Slot* slot : search_order()) {
    const auto& s = slot->state;
    if (s.Status == slot_busy && equal_fold(s.AssignedRepo, event.repo) &&
        s.AssignedIssue == event.issue)
      return slot;
  }
  return nullptr;
}

// Under mu: a free slot that opened the pull request the event is about. The
// repository is not compared.
Dispatcher::Slot* Dispatcher::pr_owner_slot(const wakeupEvent& event) {
  if (event.issue == 0) return nullptr;
  for (Slot* slot : search_order()) {
    if (slot->state.Status == slot_free && !slot->calling && !slot->in_flight &&
        slot->state.OpenedPR == event.issue)
      return slot;
  }
  return nullptr;
}

Dispatcher::Slot* Dispatcher::next_free_slot(const std::set<std::string>& passed_over) {
  for (Slot* slot : search_order())
    if (is_free(*slot) && !passed_over.contains(slot->state.Config.Name)) return slot;
  return nullptr;
}

// Under mu: queues the request, or replaces the intent of the one already
// queued for the same issue (which keeps its place and its waiting time).
Dispatcher::Routed Dispatcher::enqueue(const std::string& intent, const wakeupEvent& event,
                                       const Timestamp& comment_at) {
  Routed routed;
  auto same = std::find_if(queue.begin(), queue.end(), [&](const queuedWork& work) {
    return key_of(work.Evt.repo, work.Evt.issue) == key_of(event.repo, event.issue);
  });
  if (same != queue.end()) {
    *same = queuedWork{event, intent, same->QueuedAt,
                       Timestamp{std::max(same->CommentAt.at, comment_at.at)}};
    routed.outcome = Outcome::updated;
  } else {
    queue.push_back(queuedWork{event, intent, Timestamp::now(), comment_at});
    routed.outcome = Outcome::queued;
  }
  routed.queue_length = queue.size();
  return routed;
}

// Logs the outcome and answers on the issue (not for chat requests).
void Dispatcher::acknowledge(const Routed& routed, const std::string& intent,
                             const wakeupEvent& event, bool comment) {
  auto post = [&](ForgejoCommenter& writer, const std::string& body, std::string_view failure) {
    if (!comment || event.repo.empty() || closed()) return;
    if (auto posted = writer.PostComment(event.repo, event.issue, body); !posted)
      log(std::string(failure) + posted.error().message());
  };
  const std::string& slot_name = routed.slot;
  switch (routed.outcome) {
    case Outcome::sticky:
      log("dispatcher: routed follow-up for " + issue_repo(event) + " to existing slot=" +
          slot_name);
      post(commenter_for(slot_name), "**" + slot_name + "** received your follow-up: " + intent,
           "dispatcher: post follow-up ack comment failed: ");
      break;
    case Outcome::pr_owner:
      log("dispatcher: routed PR follow-up for " + issue_repo(event) + " to PR-owner slot=" +
          slot_name);
      post(commenter_for(slot_name), picked_up(slot_name, intent),
           "dispatcher: post PR-owner ack comment failed: ");
      break;
    case Outcome::free_slot:
      log("dispatcher: assigned " + issue_repo(event) + " to slot=" + slot_name);
      post(commenter_for(slot_name), picked_up(slot_name, intent),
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
    case Outcome::drained:
      log("dispatcher: queue drain: assigned " + issue_repo(event) + " to slot=" + slot_name);
      post(commenter_for(slot_name), picked_up(slot_name, intent),
           "dispatcher: post queue-drain ack failed: ");
      break;
    case Outcome::none:
      break;
  }
}

std::string Dispatcher::new_dispatch_id() {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(id_rng()),
                static_cast<unsigned long long>(id_rng()));
  return text;
}

std::string Dispatcher::message_for(const Slot& slot, const inFlight& message) const {
  const wakeupEvent& event = message.work.Evt;
  if (message.kind == inFlight::Kind::stop)
    return encode(Json{{"event", event_word::stop}, {"issue", event.issue}, {"repo", event.repo}});
  return dispatchMsg(message.work.Intent, slot.state.Config.Name, event, message.id);
}

Dispatcher::Delivery Dispatcher::deliver(std::unique_lock<std::mutex>& lock, Slot& slot,
                                         inFlight message, const slotState& before,
                                         std::string& why) {
  slot.in_flight = std::move(message);
  slot.maybe_delivered = false;
  const std::string text = message_for(slot, *slot.in_flight);
  lock.unlock();
  auto saved = save();
  PostFailure failure = PostFailure::unknown;
  Result<void> sent = saved ? postToSlot(slot.state.Config, text, &failure) : ok();
  lock.lock();
  const auto put_back = [&] {
    // How the slot answered stays: only the work goes back.
    const Reachable reachable = slot.state.reachable;
    std::string unreachable_why = std::move(slot.state.unreachable_why);
    slot.state = before;
    slot.state.reachable = reachable;
    slot.state.unreachable_why = std::move(unreachable_why);
    slot.in_flight.reset();
  };
  if (!saved) {
    put_back();
    return Delivery::not_saved;
  }
  if (sent) {
    slot.in_flight.reset();
    note_reachable(slot, true);
    return Delivery::taken;
  }
  // Only a refusal says that the message did not arrive; after anything else
  // (a time-out, a broken connection) it may have, and goes again to this
  // slot only, with the same id.
  why = sent.error().message();
  note_unreachable(slot, Reachable::no, sent.error());
  if (failure != PostFailure::unknown) {
    put_back();
    return Delivery::refused;
  }
  slot.maybe_delivered = true;
  return Delivery::held;
}

void Dispatcher::acknowledge_delivery(std::unique_lock<std::mutex>& lock, const Routed& routed,
                                      const queuedWork& work) {
  lock.unlock();
  // Saved before the comment: no restart sends the message again, and no
  // restart comments on it again.
  auto saved = save();
  if (!saved)
    log("dispatcher: not acknowledging " + issue_repo(work.Evt) +
        ": state file not saved: " + saved.error().message());
  acknowledge(routed, work.Intent, work.Evt, static_cast<bool>(saved));
}

void Dispatcher::save_release() {
  if (save()) return;
  std::lock_guard lock(mu);
  pause();
}

void Dispatcher::pause() {
  if (paused) return;
  paused = true;
  log("dispatcher: dispatching paused until the state file can be saved");
}

Result<void> Dispatcher::dispatchIssue(const std::string& intent, const wakeupEvent& event,
                                       const Timestamp& comment_at) {
  if (closed()) return ok();
  const Key key = key_of(event.repo, event.issue);
  claim(key);
  auto routed = route(intent, event, comment_at);
  unclaim(key);
  return routed;
}

// Where a request goes, every message saved before it is sent: the slot
// already on the issue, the free slot that opened the pull request, any free
// slot that proves its name and takes the message; else the queue.
Result<void> Dispatcher::route(const std::string& intent, const wakeupEvent& event,
                               const Timestamp& comment_at) {
  const queuedWork work{event, intent, {}, comment_at};
  const auto not_saved = [&] {
    log("dispatcher: nothing sent for " + issue_repo(event) + ": state file not saved");
    return fail("request not saved");
  };
  std::unique_lock lock(mu);
  if (paused) {
    lock.unlock();
    if (!save()) return not_saved();
    lock.lock();
  }
  std::string why;
  Slot* sticky = nullptr;
  settled.wait(lock, [&] {
    sticky = sticky_slot(event);
    return !sticky || !sticky->calling;
  });
  if (sticky) {
    const std::string name = sticky->state.Config.Name;
    if (sticky->in_flight) {
      log("dispatcher: sticky slot " + name + " unreachable: an earlier message waits to be delivered");
      return ok();
    }
    sticky->calling = true;
    const slotState before = sticky->state;
    // Only a stop written after this follow-up stops the work now.
    sticky->state.AssignedCommentAt.at = std::max(before.AssignedCommentAt.at, comment_at.at);
    const Delivery delivery = deliver(lock, *sticky, {new_dispatch_id(), inFlight::Kind::follow_up, work},
                                      before, why);
    sticky->calling = false;
    settled.notify_all();
    switch (delivery) {
      case Delivery::not_saved:
        return not_saved();
      case Delivery::refused:
        log("dispatcher: sticky slot " + name + " unreachable: " + why);
        lock.unlock();
        save_release();
        return ok();
      case Delivery::held:
        log("dispatcher: follow-up for " + issue_repo(event) + " held for slot=" + name +
            " until it answers: " + why);
        return ok();
      case Delivery::taken:
        acknowledge_delivery(lock, {Outcome::sticky, name}, work);
        return ok();
    }
  }

  if (Slot* owner = pr_owner_slot(event)) {
    const std::string name = owner->state.Config.Name;
    owner->calling = true;
    if (auto identity = check_identity(lock, *owner); !identity) {
      owner->calling = false;
      settled.notify_all();
      log("dispatcher: PR-owner slot " + name + " identity check failed: " + identity.error().message());
      return ok();
    }
    const slotState before = owner->state;
    mark_busy(owner->state, event, OpenedPrOnAssign::clear, comment_at);
    owner->state.AssignedIntent = work.Intent;
    const Delivery delivery = deliver(lock, *owner, {new_dispatch_id(), inFlight::Kind::pr_owner, work}, before, why);
    owner->calling = false;
    settled.notify_all();
    switch (delivery) {
      case Delivery::not_saved:
        return not_saved();
      case Delivery::refused:
        log("dispatcher: PR-owner slot " + name + " unreachable: " + why);
        lock.unlock();
        save_release();
        return ok();
      case Delivery::held:
        log("dispatcher: dispatch of " + issue_repo(event) + " held for PR-owner slot=" + name +
            " until it answers: " + why);
        return ok();
      case Delivery::taken:
        acknowledge_delivery(lock, {Outcome::pr_owner, name}, work);
        return ok();
    }
  }

  std::set<std::string> tried;
  bool released = false;  // a refused dispatch was put back: the next save records it
  while (Slot* slot = next_free_slot(tried)) {
    const std::string name = slot->state.Config.Name;
    tried.insert(name);
    slot->calling = true;
    if (auto identity = check_identity(lock, *slot); !identity) {
      slot->calling = false;
      settled.notify_all();
      log("dispatcher: slot " + name + " identity check failed: " + identity.error().message());
      continue;
    }
    const slotState before = slot->state;
    mark_busy(slot->state, event, OpenedPrOnAssign::keep, comment_at);
    slot->state.AssignedIntent = work.Intent;
    const Delivery delivery = deliver(lock, *slot, {new_dispatch_id(), inFlight::Kind::assign, work}, before, why);
    slot->calling = false;
    settled.notify_all();
    switch (delivery) {
      case Delivery::not_saved:
        if (released) pause();
        return not_saved();
      case Delivery::refused:
        log("dispatcher: slot " + name + " unreachable: " + why);
        released = true;
        continue;
      case Delivery::held:
        log("dispatcher: dispatch of " + issue_repo(event) + " held for slot=" + name +
            " until it answers: " + why);
        return ok();
      case Delivery::taken:
        acknowledge_delivery(lock, {Outcome::free_slot, name}, work);
        return ok();
    }
  }

  // Queued only once the file holds it; otherwise the queue is as it was.
  const std::list<queuedWork> queue_before = queue;
  Routed routed = enqueue(intent, event, comment_at);
  lock.unlock();
  auto saved = save();
  if (!saved) {
    lock.lock();
    queue = queue_before;
    if (released) pause();
    lock.unlock();
    log("dispatcher: not acknowledging queued " + issue_repo(event) + ": state file not saved: " +
        saved.error().message());
    return fail_wrap("saving the queue", saved.error());
  }
  acknowledge(routed, intent, event);
  return ok();
}

void Dispatcher::start_drain() {
  start_background([this] { tryDrainQueue(); });
}

// Each round hands the front entry whose issue nothing else is handling to a
// free, reachable slot: the entry moves from the queue into the slot's
// in-flight message in one save, before it is sent. A slot that fails its
// identity check or refuses the message is passed over for the rest of this
// drain, which goes on while a free slot and a waiting entry remain, so
// queued work never waits beside a free slot.
void Dispatcher::tryDrainQueue() {
  std::set<std::string> passed_over;
  bool released = false;
  std::string why;
  for (;;) {
    if (closed()) break;
    std::unique_lock lock(mu);
    if (paused) {
      lock.unlock();
      if (!save()) return;
      lock.lock();
    }
    auto entry = std::find_if(queue.begin(), queue.end(), [&](const queuedWork& work) {
      return !claims.contains(key_of(work.Evt.repo, work.Evt.issue));
    });
    if (entry == queue.end()) break;
    Slot* slot = next_free_slot(passed_over);
    if (!slot) break;
    const Key key = key_of(entry->Evt.repo, entry->Evt.issue);
    claims.insert(key);
    slot->calling = true;
    const std::string name = slot->state.Config.Name;
    const auto finish = [&] {
      slot->calling = false;
      claims.erase(key);
      settled.notify_all();
    };

    if (auto identity = check_identity(lock, *slot); !identity) {
      log("dispatcher: queue drain: slot " + name + " identity check failed: " +
          identity.error().message());
      passed_over.insert(name);
      finish();
      continue;
    }
    queuedWork work = *entry;  // still in place: its issue is claimed
    queue.erase(entry);
    const slotState before = slot->state;
    mark_busy(slot->state, work.Evt, OpenedPrOnAssign::keep, work.CommentAt);
    slot->state.AssignedIntent = work.Intent;
    const Delivery delivery = deliver(lock, *slot, {new_dispatch_id(), inFlight::Kind::drain, work}, before, why);
    finish();
    switch (delivery) {
      case Delivery::not_saved:
        queue.push_front(std::move(work));
        if (released) pause();
        return;
      case Delivery::refused:
        log("dispatcher: queue drain: slot " + name + " unreachable: " + why);
        queue.push_front(std::move(work));
        passed_over.insert(name);
        released = true;
        continue;
      case Delivery::held:
        log("dispatcher: queue drain: " + issue_repo(work.Evt) + " held for slot=" + name +
            " until it answers: " + why);
        continue;
      case Delivery::taken:
        released = false;  // the save below records the put-back entries too
        acknowledge_delivery(lock, {Outcome::drained, name}, work);
        continue;
    }
  }
  if (released) save_release();
}

}  // namespace tolvo
