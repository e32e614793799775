// GET /status: the operator's view of the dispatcher in one answer. Unlike
// /slots it is shaped for people and scripts, not for the state file: snake
// case, no zero times, the pull request only while the slot works on it.
#include <chrono>

#include "base/version.hpp"
#include "dispatcher/dispatcher.hpp"

namespace tolvo {
namespace {

std::int64_t seconds_between(const Timestamp& from, SysTime to) {
  if (from.is_zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - *from.at).count();
}

// A slot's pull request belongs to its current work when the work is that
// pull request, or when the slot reported it after taking the work.
bool pr_in_work(const slotState& slot) {
  if (slot.Status != slot_busy || slot.OpenedPR == 0) return false;
  if (slot.AssignedIssue == slot.OpenedPR) return true;
  return !slot.OpenedPRAt.is_zero() && !slot.AssignedAt.is_zero() && *slot.OpenedPRAt.at >= *slot.AssignedAt.at;
}

}  // namespace

OrderedJson Dispatcher::status_json(SysTime now) const {
  const auto slots_now = slot_snapshot();
  const auto queue_now = queue_snapshot();

  OrderedJson out = OrderedJson::object();
  out["version"] = tolvo_version;
  // Held for the loop: items() of a temporary would outlive the object it walks.
  const OrderedJson peers = health_->peers_json(now);
  for (const auto& [key, value] : peers.items()) out[key] = value;

  OrderedJson slot_list = OrderedJson::array();
  for (const auto& [name, slot] : slots_now) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = name;
    entry["url"] = slot.Config.URL;
    entry["state"] = slot.Status;
    entry["reachable"] = reachable_text(slot.reachable);
    if (slot.reachable != Reachable::yes && !slot.unreachable_why.empty())
      entry["unreachable_why"] = slot.unreachable_why;
    if (slot.Status == slot_busy) {
      if (!slot.AssignedRepo.empty()) entry["repo"] = slot.AssignedRepo;
      if (slot.AssignedIssue != 0) entry["issue"] = slot.AssignedIssue;
      if (!slot.AssignedRoom.empty()) entry["room"] = slot.AssignedRoom;
      if (!slot.AssignedIntent.empty()) entry["intent"] = slot.AssignedIntent;
      if (!slot.AssignedAt.is_zero()) entry["since"] = format_rfc3339(slot.AssignedAt);
      if (pr_in_work(slot)) entry["pr"] = slot.OpenedPR;
    }
    slot_list.push_back(std::move(entry));
  }
  out["slots"] = std::move(slot_list);

  OrderedJson queue_list = OrderedJson::array();
  std::int64_t position = 0;
  for (const queuedWork& work : queue_now) {
    OrderedJson entry = OrderedJson::object();
    entry["position"] = ++position;
    if (!work.Evt.repo.empty()) entry["repo"] = work.Evt.repo;
    if (work.Evt.issue != 0) entry["issue"] = work.Evt.issue;
    if (!work.Evt.matrix_room_id.empty()) entry["room"] = work.Evt.matrix_room_id;
    if (!work.Evt.user.empty()) entry["user"] = work.Evt.user;
    entry["intent"] = work.Intent;
    if (!work.QueuedAt.is_zero()) {
      entry["queued_at"] = format_rfc3339(work.QueuedAt);
      entry["waiting_seconds"] = seconds_between(work.QueuedAt, now);
    }
    queue_list.push_back(std::move(entry));
  }
  out["queue"] = std::move(queue_list);
  out["refusals"] = health_->refusals_json();
  return out;
}

HttpResponse Dispatcher::HandleStatus(const HttpRequest& request) {
  if (request.method != "GET") return HttpResponse::text(405, "method not allowed");
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return HttpResponse::json(200, encode(status_json(now)) + "\n");
}

}  // namespace tolvo
