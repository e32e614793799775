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
    health_->forgejo(false, verdict.error().message());
    health_->refused(who, "permission check failed: " + verdict.error().message());
    return false;
  }
  if (!verdict->cached) health_->forgejo(true);
  if (verdict->allowed) return true;
  std::string why = verdict->permission.empty()
                        ? "Forgejo knows no such user or repository"
                        : "permission " + quote(verdict->permission) + ", write, admin or owner needed";
  log("dispatcher: ignoring /claude from " + who + ": " + why);
  health_->refused(who, why);
  return false;
}

Result<void> Dispatcher::handleIssueComment(const wakeupEvent& event) {
  const auto command = parseClaudeCommand(event.comment);
  if (!command.found) return ok();
  // Requests, follow-ups and stops alike come only from people who could
  // change the repository themselves.
  if (!commenterMayTrigger(event)) return ok();
  if (command.stop) {
    stopSlotForIssue(event.repo, event.issue);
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

void Dispatcher::handlePullRequestClosed(const wakeupEvent& event) {
  log("dispatcher: PR#" + std::to_string(event.issue) + " " + event.status + " in repo=" +
      event.repo + " \u2014 stopping any assigned slot");
  stopSlotForIssue(event.repo, event.issue);
}

void Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue) {
  const std::string message =
      encode(Json{{"event", event_word::stop}, {"issue", issue}, {"repo", repo}});
  std::string freed;
  {
    auto lock = lockAfterDrainOf(Key{repo, issue});
    for (Slot* slot : searchOrder()) {
      auto& s = slot->state;
      if (s.Status != slot_busy || s.AssignedRepo != repo || s.AssignedIssue != issue) continue;
      if (auto sent = postToSlot(s.Config, message); !sent)
        log("dispatcher: stop signal to slot " + s.Config.Name + " failed: " +
            sent.error().message());
      mark_free(s, FreedBy::stop);
      freed = s.Config.Name;
      log("dispatcher: slot " + freed + " marked free after stop");
      break;
    }
  }
  if (freed.empty()) {
    log("dispatcher: no busy slot found for stop: repo=" + repo + " issue=" + std::to_string(issue));
    return;
  }
  (void)save();  // logged there; the slot is free in memory either way
  startDrain();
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
    handlePullRequestClosed(*event);
  } else if (event->event == event_word::action_run) {
    log("dispatcher: action_run event repo=" + event->repo + " branch=" + event->branch +
        " status=" + event->status + " (no action)");
  } else {
    log("dispatcher: ignoring event type " + quote(event->event));
  }
  // Queued in memory but not in the state file: the sender learns that the
  // request is not safely held and may send it again.
  if (!handled) return HttpResponse::text(500, "request not saved");
  return HttpResponse{200, {}, ""};
}

}  // namespace tolvo
