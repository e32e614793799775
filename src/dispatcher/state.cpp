#include "dispatcher/state.hpp"

#include <utility>

namespace tolvo {
namespace {

Result<persistedSlot> slot_from_json(const OrderedJson& value) {
  auto object = ObjectReader::of(value, "dispatcher.persistedSlot");
  if (!object) return fail(object.error());
  persistedSlot slot;
  auto status = object->text("status");
  if (!status) return fail(status.error());
  slot.status = std::move(*status);
  auto issue = object->integer("assigned_issue");
  if (!issue) return fail(issue.error());
  slot.assigned_issue = *issue;
  auto repo = object->text("assigned_repo");
  if (!repo) return fail(repo.error());
  slot.assigned_repo = std::move(*repo);
  auto room = object->text("assigned_room");
  if (!room) return fail(room.error());
  slot.assigned_room = std::move(*room);
  auto at = object->time("assigned_at");
  if (!at) return fail(at.error());
  slot.assigned_at = *at;
  auto pr = object->integer("opened_pr");
  if (!pr) return fail(pr.error());
  slot.opened_pr = *pr;
  return slot;
}

Result<queuedWork> work_from_json(const OrderedJson& value) {
  auto object = ObjectReader::of(value, "dispatcher.queuedWork");
  if (!object) return fail(object.error());
  queuedWork work;
  if (const OrderedJson* evt = object->find("evt")) {
    auto event = wakeup_event_from_json(*evt);
    if (!event) return fail(event.error());
    work.Evt = std::move(*event);
  }
  auto intent = object->text("intent");
  if (!intent) return fail(intent.error());
  work.Intent = std::move(*intent);
  auto queued_at = object->time("queued_at");
  if (!queued_at) return fail(queued_at.error());
  work.QueuedAt = *queued_at;
  return work;
}

}  // namespace

void mark_busy(slotState& slot, const wakeupEvent& event, OpenedPrOnAssign opened_pr) {
  slot.Status = std::string(slot_busy);
  slot.AssignedIssue = event.issue;
  slot.AssignedRepo = event.repo;
  slot.AssignedRoom = event.matrix_room_id;
  slot.AssignedAt = Timestamp::now();
  if (opened_pr == OpenedPrOnAssign::clear) slot.OpenedPR = 0;
}

void mark_free(slotState& slot, FreedBy reason) {
  slot.Status = std::string(slot_free);
  slot.AssignedIssue = 0;
  slot.AssignedRepo.clear();
  slot.AssignedRoom.clear();
  if (reason == FreedBy::done) slot.AssignedAt = Timestamp{};
  if (reason == FreedBy::stop) slot.OpenedPR = 0;
}

persistedSlot persist(const slotState& slot) {
  return persistedSlot{slot.Status,       slot.AssignedIssue, slot.AssignedRepo,
                       slot.AssignedRoom, slot.AssignedAt,    slot.OpenedPR};
}

OrderedJson to_json(const queuedWork& work) {
  OrderedJson out = OrderedJson::object();
  out["evt"] = to_json(work.Evt);
  out["intent"] = work.Intent;
  if (!work.QueuedAt.is_zero()) out["queued_at"] = format_rfc3339(work.QueuedAt);
  return out;
}

void append_slot_members(OrderedJson& object, const persistedSlot& slot) {
  object["status"] = slot.status;
  if (slot.assigned_issue != 0) object["assigned_issue"] = slot.assigned_issue;
  if (!slot.assigned_repo.empty()) object["assigned_repo"] = slot.assigned_repo;
  if (!slot.assigned_room.empty()) object["assigned_room"] = slot.assigned_room;
  object["assigned_at"] = format_rfc3339(slot.assigned_at);
  if (slot.opened_pr != 0) object["opened_pr"] = slot.opened_pr;
}

std::string encode_state(const dispatcherState& state) {
  OrderedJson out = OrderedJson::object();
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, slot] : state.slots) {  // std::map: ascending names
    OrderedJson member = OrderedJson::object();
    append_slot_members(member, slot);
    slots[name] = std::move(member);
  }
  out["slots"] = std::move(slots);
  if (state.queue.empty()) {
    out["queue"] = nullptr;
  } else {
    OrderedJson queue = OrderedJson::array();
    for (const auto& work : state.queue) queue.push_back(to_json(work));
    out["queue"] = std::move(queue);
  }
  return encode(out, 2);
}

Result<dispatcherState> decode_state(std::string_view text) {
  auto value = decode(text);
  if (!value) return fail(value.error());
  auto object = ObjectReader::of(*value, "dispatcher.dispatcherState");
  if (!object) return fail(object.error());
  dispatcherState state;
  auto slots = object->object("slots", "map[string]dispatcher.persistedSlot");
  if (!slots) return fail(slots.error());
  for (const auto& [name, member] : slots->members().items()) {
    auto slot = slot_from_json(member);
    if (!slot) return fail(slot.error());
    state.slots[name] = std::move(*slot);
  }
  auto queue = object->array("queue", "dispatcher.queuedWork");
  if (!queue) return fail(queue.error());
  for (const auto& element : **queue) {
    auto work = work_from_json(element);
    if (!work) return fail(work.error());
    state.queue.push_back(std::move(*work));
  }
  return state;
}

}  // namespace tolvo
