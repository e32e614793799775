// POST /wakeup: /claude commands, Matrix requests, closed pull requests, stops.
#include "dispatcher/dispatcher.hpp"

#include "base/text.hpp"

namespace tolvo {

ClaudeCommand parseClaudeCommand(std::string_view text) {
  constexpr std::string_view command = "/claude";
  const std::string lower = to_lower_ascii(text);  // same length: byte offsets carry over
  const auto at = lower.find(command);
  if (at == std::string::npos) return {};
  // A /claude at the end of its line takes the next non-blank line.
  const std::string rest = trim(text.substr(at + command.size()));
  std::string line = trim(std::string_view(rest).substr(0, rest.find('\n')));
  if (equal_fold(line, "stop") || equal_fold(line, "cancel")) return {"", true, true};
  return {std::move(line), false, true};
}

bool Dispatcher::commenterMayTrigger(const wakeupEvent& event) {
  if (!permissions) return true;
  const std::string who = "user " + quote(event.user) + " on repo " + quote(event.repo);
  auto verdict = permissions->check(event.repo, event.user);
  if (!verdict) {
    log("dispatcher: refusing /claude from " + who + ": permission check failed: " +
        verdict.error().message());
    return false;
  }
  if (verdict->allowed) return true;
  if (verdict->permission.empty()) {
    log("dispatcher: ignoring /claude from " + who + ": Forgejo knows no such user or repository");
  } else {
    log("dispatcher: ignoring /claude from " + who + ": permission " + quote(verdict->permission) +
        ", write, admin or owner needed");
  }
  return false;
}

Result<void> Dispatcher::handleIssueComment(const wakeupEvent& event) {
  const auto command = parseClaudeCommand(event.comment);
  if (!command.found) return ok();
  // Requests, follow-ups and stops alike come only from people who could
  // change the repository themselves.
  if (!commenterMayTrigger(event)) return ok();
  if (command.stop) {
    if (auto stopped = stopSlotForIssue(event.repo, event.issue); !stopped) return stopped;
    if (closed()) return ok();
    if (auto posted = commenter->PostComment(event.repo, event.issue, "Stopping work on this issue.");
        !posted)
      log("dispatcher: post stop-ack comment failed: " + posted.error().message());
    return ok();
  }
  return dispatchIssue(command.intent.empty() ? std::string(no_specific_instructions) : command.intent,
                event);
}

Result<void> Dispatcher::handleMatrixMessage(const wakeupEvent& event) {
  std::string intent = trim(event.comment);
  if (intent.empty()) intent = no_specific_instructions;
  log("dispatcher: matrix_message room=" + event.matrix_room_id + " user=" + event.user +
      " intent=" + quote(intent));
  return dispatchIssue(intent, event);
}

Result<void> Dispatcher::handlePullRequestClosed(const wakeupEvent& event) {
  log("dispatcher: PR#" + std::to_string(event.issue) + " " + event.status + " in repo=" +
      event.repo + " \u2014 stopping any assigned slot");
  return stopSlotForIssue(event.repo, event.issue);
}

// The slot is freed and its stop message saved in flight before the message
// goes out, so a restart sends a stop it may have missed.
Result<void> Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  const Key key{repo, issue};
  claim(key);
  std::unique_lock lock(mu);
  Slot* stopped = nullptr;
  settled.wait(lock, [&] {
    stopped = nullptr;
    for (Slot* slot : searchOrder()) {
      const auto& s = slot->state;
      if (s.Status == slot_busy && s.AssignedRepo == repo && s.AssignedIssue == issue) stopped = slot;
    }
    return !stopped || !stopped->calling;
  });
  if (!stopped) {
    lock.unlock();
    unclaim(key);
    log("dispatcher: no busy slot found for stop: repo=" + repo + " issue=" + std::to_string(issue));
    return ok();
  }
  const std::string name = stopped->state.Config.Name;
  const slotState before = stopped->state;
  const std::optional<inFlight> held = stopped->in_flight;  // undelivered work is called off
  stopped->calling = true;
  mark_free(stopped->state, FreedBy::stop);
  inFlight message{"", inFlight::Kind::stop, {}};
  message.work.Evt.repo = repo;
  message.work.Evt.issue = issue;
  std::string why;
  const Delivery delivery = deliver(lock, *stopped, std::move(message), before, why);
  stopped->calling = false;
  if (delivery == Delivery::not_saved) stopped->in_flight = held;
  if (delivery == Delivery::refused) {
    // A slot that does not take its stop is free all the same.
    mark_free(stopped->state, FreedBy::stop);
  }
  lock.unlock();
  settled.notify_all();
  unclaim(key);
  if (delivery == Delivery::not_saved) {
    log("dispatcher: stop for repo=" + repo + " issue=" + std::to_string(issue) +
        " not sent: state file not saved");
    return fail("stop not saved");
  }
  if (delivery != Delivery::taken) log("dispatcher: stop signal to slot " + name + " failed: " + why);
  log("dispatcher: slot " + name + " marked free after stop");
  // The file still holds the stop in flight: at worst a restart says it again.
  if (delivery != Delivery::held) (void)save();
  startDrain();
  return ok();
}

HttpResponse Dispatcher::HandleWakeup(const HttpRequest& request) {
  if (request.method != "POST") return HttpResponse::text(405, "method not allowed");
  // The route reads at most dispatcher_body_limit bytes; a cut body fails here.
  auto value = decode(request.body);
  if (!value) return HttpResponse::text(400, "invalid JSON");
  // A JSON null is an event with every field empty.
  auto event = value->is_null() ? Result<wakeupEvent>(wakeupEvent{}) : wakeup_event_from_json(*value);
  if (!event) return HttpResponse::text(400, "invalid JSON");
  Result<void> handled = ok();
  if (event->event == event_word::issue_comment) {
    handled = handleIssueComment(*event);
  } else if (event->event == event_word::matrix_message) {
    handled = handleMatrixMessage(*event);
  } else if (event->event == event_word::pull_request_closed) {
    handled = handlePullRequestClosed(*event);
  } else if (event->event == event_word::action_run) {
    log("dispatcher: action_run event repo=" + event->repo + " branch=" + event->branch +
        " status=" + event->status + " (no action)");
  } else {
    log("dispatcher: ignoring event type " + quote(event->event));
  }
  // Not in the state file, so nothing was sent or changed: the sender learns
  // that the request is not held and may send it again.
  if (!handled) return HttpResponse::text(500, "request not saved");
  return HttpResponse{200, {}, ""};
}

}  // namespace tolvo
