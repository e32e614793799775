// POST /wakeup: /claude commands, Matrix requests, closed pull requests, stops.
//
// An event is a claim by whoever reached /wakeup. Unless events are trusted
// (--trust-events), a /claude comment is acted on only as the forge shows it
// (its author, its text, the repository's spelling and the issue's title),
// each comment once; a closed pull request only when the forge shows it
// closed, and then only for work asked for before it closed.
#include <algorithm>

#include "dispatcher/dispatcher.hpp"

#include "base/text.hpp"

namespace tolvo {
namespace {

// Who asked, as the refusals of /status name them.
std::string requester(const wakeupEvent& event) {
  return "user " + quote(event.user) + " on repo " + quote(event.repo);
}

std::string on_issue(const wakeupEvent& event) {
  return "user " + quote(event.user) + " on repo " + quote(event.repo) + " issue " +
         std::to_string(event.issue);
}

}  // namespace

bool Dispatcher::commenter_may_trigger(const wakeupEvent& event) {
  if (!permissions) return true;
  const std::string who = requester(event);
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

bool Dispatcher::for_configured_repo(const wakeupEvent& event) {
  if (repo.empty() || equal_fold(event.repo, repo)) return true;
  log("dispatcher: ignoring " + event.event + " event for repo " + quote(event.repo) + ": only " +
      quote(repo) + " is served");
  return false;
}

bool Dispatcher::from_own_account(const wakeupEvent& event) {
  // Until every own account is known, any comment might be the program's own.
  if (auto unknown = own_accounts->unknown(OwnAccounts::Kind::forge_login)) {
    log("dispatcher: refusing /claude from " + on_issue(event) + ": " + *unknown);
    health_->refused(requester(event), *unknown);
    return true;
  }
  const bool own = own_accounts->has_forge_login(event.user);
  if (own) log("dispatcher: ignoring /claude from " + on_issue(event) + ": an account of this program");
  return own;
}

std::optional<ConfirmedComment> Dispatcher::confirm_comment(wakeupEvent& event,
                                                            const ClaudeCommand& command) {
  // Asked of the live record, a lookup at a time: the forge is read first,
  // without the lock, and the record may hold thousands of comments.
  auto found = confirmation->comment(event, command, [this](std::int64_t id) {
    std::lock_guard lock(acted_mu);
    return acted_on.contains(id);
  });
  if (!found) {
    log("dispatcher: refusing /claude from " + on_issue(event) + ": " + found.error().message());
    health_->refused(requester(event), found.error().message());
    return std::nullopt;
  }
  event.user = found->author;
  event.comment = found->body;
  event.repo = found->repo;
  event.title = found->title;
  return std::move(*found);
}

bool Dispatcher::claim_comment(std::int64_t id) {
  std::lock_guard lock(acted_mu);
  return acted_on.claim(id, Timestamp::now());
}

void Dispatcher::release_comment(std::int64_t id) {
  std::lock_guard lock(acted_mu);
  acted_on.release(id);
}

bool Dispatcher::chat_request_admitted(const HttpRequest& request, const wakeupEvent& event) {
  if (!callers->is_operator(request)) {
    log("dispatcher: refusing matrix_message from " + quote(event.user) + ": caller " + request.remote_address +
        " is neither the service's own account on this machine nor in a trusted network");
    return false;
  }
  if (!matrix_allowed || !matrix_allowed->allows(event.user, matrix_own_id)) {
    log("dispatcher: refusing matrix_message from " + quote(event.user) +
        ": sender not allowed (see --matrix-allow)");
    return false;
  }
  return true;
}

Result<void> Dispatcher::handleIssueComment(const wakeupEvent& received) {
  auto command = parseClaudeCommand(received.comment);
  if (!command.found) return ok();
  wakeupEvent event = received;
  std::optional<ConfirmedComment> confirmed;
  if (confirmation) {
    confirmed = confirm_comment(event, command);
    if (!confirmed) return ok();
    command = parseClaudeCommand(event.comment);
  }
  if (from_own_account(event)) return ok();
  // Requests, follow-ups and stops alike come only from people who could
  // change the repository themselves.
  if (!commenter_may_trigger(event)) return ok();
  // Two deliveries of one comment may have been confirmed side by side.
  if (confirmed && !claim_comment(confirmed->id)) {
    log("dispatcher: ignoring /claude from " + on_issue(event) + ": comment " +
        std::to_string(confirmed->id) + " was already acted on");
    return ok();
  }
  if (command.stop) {
    const std::optional<Timestamp> written =
        confirmed ? std::optional<Timestamp>(confirmed->created_at) : std::nullopt;
    // The comment's id is saved by the save of the stop, or by its own.
    auto stopped = stop_work(event.repo, event.issue, written);
    Result<void> saved = ok();
    if (!stopped) {
      saved = fail(stopped.error());
    } else if (!*stopped && confirmed) {
      saved = save();
    }
    if (!saved) {
      if (confirmed) release_comment(confirmed->id);
      return saved;
    }
    if (closed()) return ok();
    if (auto posted = commenter->PostComment(event.repo, event.issue, "Stopping work on this issue.");
        !posted)
      log("dispatcher: post stop-ack comment failed: " + posted.error().message());
    return ok();
  }
  auto dispatched =
      dispatchIssue(command.intent.empty() ? std::string(no_specific_instructions) : command.intent,
                    event, confirmed ? confirmed->created_at : Timestamp{});
  if (!dispatched && confirmed) release_comment(confirmed->id);
  return dispatched;
}

Result<void> Dispatcher::handleMatrixMessage(const wakeupEvent& event) {
  if (auto unknown = own_accounts->unknown(OwnAccounts::Kind::matrix_id)) {
    log("dispatcher: refusing !claude from " + quote(event.user) + ": " + *unknown);
    health_->refused("Matrix user " + quote(event.user), *unknown);
    return ok();
  }
  if (own_accounts->has_matrix_id(event.user)) {
    log("dispatcher: ignoring !claude from " + quote(event.user) + ": an account of this program");
    return ok();
  }
  std::string intent = trim(event.comment);
  if (intent.empty()) intent = no_specific_instructions;
  log("dispatcher: matrix_message room=" + event.matrix_room_id + " user=" + event.user +
      " intent=" + quote(intent));
  return dispatchIssue(intent, event);
}

Result<void> Dispatcher::handlePullRequestClosed(const wakeupEvent& event) {
  const std::string pr = "PR#" + std::to_string(event.issue) + " in repo=" + event.repo;
  std::optional<Timestamp> closed_at;
  if (confirmation) {
    auto shown = confirmation->pull_closed_at(event.repo, event.issue);
    if (!shown) {
      log("dispatcher: refusing pull_request_closed for " + pr + ": " + shown.error().message());
      return ok();
    }
    if (!*shown) {
      log("dispatcher: ignoring pull_request_closed for " + pr + ": the forge shows it open");
      return ok();
    }
    closed_at = **shown;
  }
  log("dispatcher: PR#" + std::to_string(event.issue) + " " + event.status + " in repo=" +
      event.repo + " \u2014 stopping any assigned slot");
  return stopSlotForIssue(event.repo, event.issue, closed_at);
}

Result<void> Dispatcher::stopSlotForIssue(const std::string& repo, std::int64_t issue,
                                          const std::optional<Timestamp>& before) {
  auto stopped = stop_work(repo, issue, before);
  if (!stopped) return fail(stopped.error());
  return ok();
}

// The slot is freed, a queued request asked for before the stop dropped and
// the stop message saved in flight, all in one save, before the message goes
// out: a restart sends a stop it may have missed.
Result<bool> Dispatcher::stop_work(const std::string& repo, std::int64_t issue,
                                   const std::optional<Timestamp>& before) {
  // Work asked for after the stop (by the forge's clock where known) is newer
  // than the stop and goes on.
  const auto asked_before = [&](const Timestamp& comment_at, const Timestamp& otherwise) {
    if (!before) return true;
    return (comment_at.is_zero() ? otherwise : comment_at).at <= before->at;
  };
  const Key key = key_of(repo, issue);
  const std::string which = "repo=" + repo + " issue=" + std::to_string(issue);
  claim(key);
  std::unique_lock lock(mu);
  Slot* stopped = nullptr;
  settled.wait(lock, [&] {
    stopped = nullptr;
    for (Slot* slot : search_order()) {
      const auto& s = slot->state;
      if (s.Status == slot_busy && key_of(s.AssignedRepo, s.AssignedIssue) == key) stopped = slot;
    }
    return !stopped || !stopped->calling;
  });
  const auto release = [&] {
    if (lock.owns_lock()) lock.unlock();
    settled.notify_all();
    unclaim(key);
  };
  bool kept = false;
  if (stopped && !asked_before(stopped->state.AssignedCommentAt, stopped->state.AssignedAt)) {
    log("dispatcher: slot " + stopped->state.Config.Name + " goes on with " + which +
        ": asked for after the stop");
    stopped = nullptr;
    kept = true;
  }
  // A confirmed stop also ends the wait of a request queued before it.
  std::vector<queuedWork> dropped;
  if (before) {
    std::erase_if(queue, [&](const queuedWork& work) {
      const bool drop =
          key_of(work.Evt.repo, work.Evt.issue) == key && asked_before(work.CommentAt, work.QueuedAt);
      if (drop) dropped.push_back(work);
      return drop;
    });
  }
  // After a failed save: the dropped requests wait again, in queueing order.
  const auto put_back_dropped = [&] {
    for (auto& work : dropped) {
      auto at = std::find_if(queue.begin(), queue.end(), [&](const queuedWork& other) {
        return other.QueuedAt.at > work.QueuedAt.at;
      });
      queue.insert(at, std::move(work));
    }
  };
  const auto not_saved = [&] {
    log("dispatcher: stop for " + which + " not applied: state file not saved");
    return fail("stop not saved");
  };

  if (!stopped) {
    if (dropped.empty()) {
      release();
      if (!kept) log("dispatcher: no busy slot found for stop: " + which);
      return false;
    }
    lock.unlock();
    auto saved = save();
    if (!saved) {
      lock.lock();
      put_back_dropped();
      release();
      return not_saved();
    }
    release();
    log("dispatcher: queued request dropped after stop: " + which);
    return true;
  }

  const std::string name = stopped->state.Config.Name;
  const slotState before_stop = stopped->state;
  const std::optional<inFlight> held = stopped->in_flight;  // undelivered work is called off
  stopped->calling = true;
  inFlight message{"", inFlight::Kind::stop, {}};
  message.work.Evt.repo = before_stop.AssignedRepo;
  message.work.Evt.issue = issue;
  mark_free(stopped->state, FreedBy::stop);
  std::string why;
  const Delivery delivery = deliver(lock, *stopped, std::move(message), before_stop, why);
  stopped->calling = false;
  if (delivery == Delivery::not_saved) {
    stopped->in_flight = held;
    put_back_dropped();
    release();
    return not_saved();
  }
  if (delivery == Delivery::refused) {
    // A slot that does not take its stop is free all the same.
    mark_free(stopped->state, FreedBy::stop);
  }
  release();
  if (delivery != Delivery::taken) log("dispatcher: stop signal to slot " + name + " failed: " + why);
  log("dispatcher: slot " + name + " marked free after stop");
  if (!dropped.empty()) log("dispatcher: queued request dropped after stop: " + which);
  // The file still holds the stop in flight: at worst a restart says it again.
  if (delivery != Delivery::held) (void)save();
  start_drain();
  return true;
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
  const bool forge_event = event->event == event_word::issue_comment ||
                           event->event == event_word::pull_request_closed ||
                           event->event == event_word::action_run;
  if (forge_event && !for_configured_repo(*event)) {
    // logged there
  } else if (event->event == event_word::issue_comment) {
    handled = handleIssueComment(*event);
  } else if (event->event == event_word::matrix_message) {
    // The embedded sync loop hands chat requests over directly; one posted
    // here comes from an outside bot, which must run nearby.
    if (chat_request_admitted(request, *event)) handled = handleMatrixMessage(*event);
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
