// Which slots answer, and the prober that asks the others again: an
// unreachable slot is asked with back-off, one that answers under another
// name slowly, and a message held for a slot goes again once it answers.
#include <algorithm>

#include "dispatcher/dispatcher.hpp"

namespace tolvo {
namespace {

std::string seconds_text(std::chrono::milliseconds delay) {
  return std::to_string(std::max<long long>(1, delay.count() / 1000)) + "s";
}

}  // namespace

Result<void> Dispatcher::check_identity(std::unique_lock<std::mutex>& lock, Slot& slot) {
  lock.unlock();
  Reachable how = Reachable::yes;
  auto identity = verifySlotIdentity(slot.state.Config, &how);
  lock.lock();
  if (identity) {
    note_reachable(slot, false);
  } else {
    note_unreachable(slot, how, identity.error());
  }
  return identity;
}

void Dispatcher::note_reachable(Slot& slot, bool end_back_off) {
  // A slot that passes /healthz but refused its last dispatch keeps its
  // back-off until a message gets through.
  if (end_back_off) slot.failures = 0;
  if (slot.state.reachable == Reachable::yes) return;
  slot.state.reachable = Reachable::yes;
  slot.state.unreachable_why.clear();
  log("dispatcher: slot " + slot.state.Config.Name + " reachable again");
  start_drain();
}

void Dispatcher::note_unreachable(Slot& slot, Reachable how, const Error& why) {
  const bool changed = slot.state.reachable != how;
  slot.state.reachable = how;
  slot.state.unreachable_why = why.message();
  slot.failures = std::min(slot.failures + 1, 30);
  std::chrono::milliseconds delay = probe_times.wrong_slot;
  if (how == Reachable::no) {
    delay = probe_times.first;
    for (int i = 1; i < slot.failures && delay < probe_times.longest; ++i) delay *= 2;
    delay = std::min(delay, probe_times.longest);
  }
  slot.next_probe = Clock::now() + delay;
  ++probe_epoch;
  const std::string& name = slot.state.Config.Name;
  if (changed && how == Reachable::wrong_slot) {
    log("dispatcher: slot " + name + " answers as another slot (" + why.message() +
        "); asking again every " + seconds_text(delay));
  } else if (changed) {
    log("dispatcher: slot " + name + " unreachable (" + why.message() +
        "); asking again with back-off");
  }
  probe_wake.notify_all();
}

void Dispatcher::probe_loop(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested() && !closed()) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    Slot* due = nullptr;
    for (auto& [name, slot] : slots) {
      if (slot.state.reachable == Reachable::yes && !slot.in_flight) continue;
      Clock::time_point when = slot.next_probe;
      // Someone else is calling the slot or handling its issue: look again soon.
      const bool busy = slot.calling || (slot.in_flight && claims.contains(key_of(
                                                               slot.in_flight->work.Evt.repo,
                                                               slot.in_flight->work.Evt.issue)));
      if (busy) {
        when = std::max(when, now + probe_times.first);
      } else if (when <= now) {
        due = &slot;
        break;
      }
      if (!next || when < *next) next = when;
    }
    if (due) {
      probe(lock, *due);
      continue;
    }
    // Woken early when a slot's reachability changes, and at close.
    const std::uint64_t seen = probe_epoch;
    const auto woken = [&] { return closed() || probe_epoch != seen; };
    if (next) {
      probe_wake.wait_until(lock, stop, *next, woken);
    } else {
      probe_wake.wait(lock, stop, woken);
    }
  }
}

void Dispatcher::probe(std::unique_lock<std::mutex>& lock, Slot& slot) {
  const std::string name = slot.state.Config.Name;
  slot.calling = true;
  std::optional<Key> key;
  if (slot.in_flight) {
    key = key_of(slot.in_flight->work.Evt.repo, slot.in_flight->work.Evt.issue);
    claims.insert(*key);
  }
  const auto finish = [&] {
    slot.calling = false;
    if (key) claims.erase(*key);
    settled.notify_all();
  };
  auto identity = check_identity(lock, slot);
  if (!identity || !slot.in_flight || closed()) {
    finish();
    return;
  }

  inFlight message = *slot.in_flight;
  const std::string text = message_for(slot, message);
  lock.unlock();
  PostFailure failure = PostFailure::unknown;
  auto sent = postToSlot(slot.state.Config, text, &failure);
  lock.lock();
  if (sent) {
    slot.in_flight.reset();
    note_reachable(slot, true);
    finish();
    if (message.kind == inFlight::Kind::stop) {
      lock.unlock();
      (void)save();  // logged there; at worst a restart says stop once more
      lock.lock();
      return;
    }
    static constexpr std::pair<inFlight::Kind, Outcome> outcomes[] = {
        {inFlight::Kind::assign, Outcome::free_slot},
        {inFlight::Kind::pr_owner, Outcome::pr_owner},
        {inFlight::Kind::follow_up, Outcome::sticky},
        {inFlight::Kind::drain, Outcome::drained},
    };
    Routed routed{Outcome::none, name};
    for (const auto& [kind, outcome] : outcomes)
      if (kind == message.kind) routed.outcome = outcome;
    acknowledge_delivery(lock, routed, message.work);
    lock.lock();
    return;
  }

  note_unreachable(slot, Reachable::no, sent.error());
  // After a send that may have arrived, a refused connection only says that
  // the listener is down now: the message stays with this slot. An error
  // answer comes from a listener that checked the id, so it did not arrive.
  const bool refused = failure == PostFailure::refused ||
                       (failure == PostFailure::not_connected && !slot.maybe_delivered);
  if (!refused) {
    slot.maybe_delivered = true;
    finish();
    return;
  }
  slot.in_flight.reset();
  const wakeupEvent& event = message.work.Evt;
  const std::string what = "issue=" + std::to_string(event.issue) + " repo=" + event.repo;
  switch (message.kind) {
    case inFlight::Kind::assign:
    case inFlight::Kind::pr_owner:
    case inFlight::Kind::drain:
      mark_free(slot.state, FreedBy::done);
      if (message.kind == inFlight::Kind::pr_owner) slot.state.OpenedPR = event.issue;
      if (message.work.QueuedAt.is_zero()) message.work.QueuedAt = Timestamp::now();
      queue.push_front(message.work);
      log("dispatcher: slot " + name + " refused the held dispatch of " + what + " (" +
          sent.error().message() + "); back at the front of the queue");
      break;
    case inFlight::Kind::follow_up:
      log("dispatcher: slot " + name + " refused the held follow-up for " + what + " (" +
          sent.error().message() + "); dropped");
      break;
    case inFlight::Kind::stop:
      log("dispatcher: stop signal to slot " + name + " failed: " + sent.error().message());
      break;
  }
  finish();
  lock.unlock();
  save_release();
  start_drain();
  lock.lock();
}

}  // namespace tolvo
