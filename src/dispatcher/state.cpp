/*
 * Turns the dispatcher's records into the JSON text of its state file and back, and switches a
 * live slot between busy and free. On the way out, persist copies the lasting fields of a
 * slotState and encode_state writes them with the queue and the comments acted on. On the way in,
 * decode_state hands each part to a reader for its record, and the first error travels up and ends
 * the load, so a caller gets a whole state or none. The writers leave out most zero values and the
 * readers give zero for a missing key, so the two sides have to change together.
 */
#include "dispatcher/state.hpp"

#include <utility>

#include "base/text.hpp"

namespace tolvo {
namespace {

Result<queuedWork> work_from_json(const OrderedJson& value);
// Declared ahead because slot_from_json calls it above its definition.
Result<inFlight> in_flight_from_json(const OrderedJson& value);

// A request as the state file keeps it: the view's members and, when known,
// "comment_at" for ordering stops across a restart.
OrderedJson saved_work_json(const queuedWork& work) {
  OrderedJson out = to_json(work);
  // A zero time is left out, and optional_time gives zero for the missing key, so an entry
  // compares equal after a round trip.
  if (!work.CommentAt.is_zero()) out["comment_at"] = format_rfc3339(work.CommentAt);
  return out;
}

// A time member that may be missing or empty.
Result<Timestamp> optional_time(const ObjectReader& object, std::string_view key) {
  // A missing key comes back as empty text, so both cases end as the zero Timestamp; other text
  // has to parse, or the whole load fails.
  auto text = object.text(key);
  if (!text) return fail(text.error());
  if (text->empty()) return Timestamp{};
  return parse_rfc3339(*text);
}

Result<std::map<std::int64_t, Timestamp>> acted_on_from_json(const OrderedJson& array) {
  std::map<std::int64_t, Timestamp> out;
  for (const auto& element : array) {
    auto object = ObjectReader::of(element, "dispatcher.actedOnComment");
    if (!object) return fail(object.error());
    auto id = object->integer("id");
    if (!id) return fail(id.error());
    auto at = optional_time(*object, "at");
    if (!at) return fail(at.error());
    // If an id occurs twice in the array, the later entry's time replaces the earlier one.
    out[*id] = *at;
  }
  return out;
}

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
  auto comment_at = optional_time(*object, "assigned_comment_at");
  if (!comment_at) return fail(comment_at.error());
  slot.assigned_comment_at = *comment_at;
  // A missing or null member leaves slot.in_flight without a value. One that is present must be
  // valid in full: a bad kind or time inside it fails the slot and so the whole file.
  if (const OrderedJson* message = object->find("in_flight"); message && !message->is_null()) {
    auto in_flight = in_flight_from_json(*message);
    if (!in_flight) return fail(in_flight.error());
    slot.in_flight = std::move(*in_flight);
  }
  return slot;
}

Result<queuedWork> work_from_json(const OrderedJson& value) {
  auto object = ObjectReader::of(value, "dispatcher.queuedWork");
  if (!object) return fail(object.error());
  queuedWork work;
  // An entry without "evt" keeps a default event and still loads; a malformed event fails the
  // entry.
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
  auto comment_at = optional_time(*object, "comment_at");
  if (!comment_at) return fail(comment_at.error());
  work.CommentAt = *comment_at;
  return work;
}

// One table serves both directions, so a name changed here no longer matches files already saved.
// A Kind without a row would be written with no "kind", and in_flight_from_json would then refuse
// that file.
constexpr std::pair<inFlight::Kind, std::string_view> kind_names[] = {
    {inFlight::Kind::assign, "assign"},       {inFlight::Kind::pr_owner, "pr_owner"},
    {inFlight::Kind::follow_up, "follow_up"}, {inFlight::Kind::drain, "drain"},
    {inFlight::Kind::stop, "stop"},
};

// {"dispatch_id", "kind", then the members of the queued work}.
OrderedJson in_flight_json(const inFlight& message) {
  OrderedJson out = OrderedJson::object();
  if (!message.id.empty()) out["dispatch_id"] = message.id;
  for (const auto& [kind, name] : kind_names)
    if (kind == message.kind) out["kind"] = name;
  const OrderedJson work = saved_work_json(message.work);
  // The work's members go into the same object as "dispatch_id" and "kind", not into a nested one.
  // A new member of the work must therefore not use either of those names, or it would overwrite
  // it.
  for (const auto& [key, value] : work.items()) out[key] = value;
  return out;
}

Result<inFlight> in_flight_from_json(const OrderedJson& value) {
  // Both readers take the same value because the members lie side by side; work_from_json picks
  // out its own keys and passes over the other two.
  auto work = work_from_json(value);
  if (!work) return fail(work.error());
  auto object = ObjectReader::of(value, "dispatcher.inFlight");
  if (!object) return fail(object.error());
  inFlight message;
  message.work = std::move(*work);
  auto id = object->text("dispatch_id");
  if (!id) return fail(id.error());
  message.id = std::move(*id);
  auto kind = object->text("kind");
  if (!kind) return fail(kind.error());
  for (const auto& [k, name] : kind_names) {
    if (name != *kind) continue;
    message.kind = k;
    return message;
  }
  // An unknown name is an error and does not fall back to the default Kind::assign, which would
  // turn the saved message into a different one.
  return fail("unknown in-flight kind " + quote(*kind));
}

}  // namespace

std::string_view reachable_text(Reachable reachable) {
  switch (reachable) {
    case Reachable::yes:
      return "yes";
    case Reachable::no:
      return "no";
    case Reachable::wrong_slot:
      return "wrong_slot";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "no";
}

void mark_busy(slotState& slot, const wakeupEvent& event, OpenedPrOnAssign opened_pr,
               const Timestamp& comment_at) {
  // AssignedIntent and OpenedPRAt are not touched here, so they keep their old values unless the
  // caller sets them.
  slot.Status = std::string(slot_busy);
  slot.AssignedIssue = event.issue;
  slot.AssignedRepo = event.repo;
  slot.AssignedRoom = event.matrix_room_id;
  slot.AssignedAt = Timestamp::now();
  slot.AssignedCommentAt = comment_at;
  if (opened_pr == OpenedPrOnAssign::clear) slot.OpenedPR = 0;
}

void mark_free(slotState& slot, FreedBy reason) {
  slot.Status = std::string(slot_free);
  slot.AssignedIssue = 0;
  slot.AssignedRepo.clear();
  slot.AssignedRoom.clear();
  slot.AssignedIntent.clear();
  slot.AssignedCommentAt = Timestamp{};
  // The two reasons clear different fields. With AssignedAt set and OpenedPR 12, done leaves a
  // zero time and 12, while stop leaves the time and 0.
  if (reason == FreedBy::done) slot.AssignedAt = Timestamp{};
  if (reason == FreedBy::stop) slot.OpenedPR = 0;
}

// The values are matched to persistedSlot by position. Swapping two members of the same type
// there, such as repo and room, would still compile and would mix them up in the file. A slotState
// holds no message in flight, so in_flight comes out empty and a caller that has one must add it
// before encoding.
persistedSlot persist(const slotState& slot) {
  return persistedSlot{slot.Status,       slot.AssignedIssue, slot.AssignedRepo,
                       slot.AssignedRoom, slot.AssignedAt,    slot.OpenedPR,
                       slot.AssignedCommentAt};
}

OrderedJson to_json(const queuedWork& work) {
  OrderedJson out = OrderedJson::object();
  out["evt"] = to_json(work.Evt);
  out["intent"] = work.Intent;
  // CommentAt is not written here because this form also serves the views; saved_work_json adds it
  // for the state file.
  if (!work.QueuedAt.is_zero()) out["queued_at"] = format_rfc3339(work.QueuedAt);
  return out;
}

void append_slot_members(OrderedJson& object, const persistedSlot& slot) {
  object["status"] = slot.status;
  if (slot.assigned_issue != 0) object["assigned_issue"] = slot.assigned_issue;
  if (!slot.assigned_repo.empty()) object["assigned_repo"] = slot.assigned_repo;
  if (!slot.assigned_room.empty()) object["assigned_room"] = slot.assigned_room;
  // Written even when zero, as 0001-01-01T00:00:00Z, unlike the members around it.
  object["assigned_at"] = format_rfc3339(slot.assigned_at);
  if (slot.opened_pr != 0) object["opened_pr"] = slot.opened_pr;
}

std::string encode_state(const dispatcherState& state) {
  OrderedJson out = OrderedJson::object();
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, slot] : state.slots) {  // std::map: ascending names
    OrderedJson member = OrderedJson::object();
    append_slot_members(member, slot);
    // Kept for ordering stops across a restart; not part of the views.
    if (!slot.assigned_comment_at.is_zero())
      member["assigned_comment_at"] = format_rfc3339(slot.assigned_comment_at);
    if (slot.in_flight) member["in_flight"] = in_flight_json(*slot.in_flight);
    slots[name] = std::move(member);
  }
  out["slots"] = std::move(slots);
  if (state.queue.empty()) {
    out["queue"] = nullptr;
  } else {
    OrderedJson queue = OrderedJson::array();
    for (const auto& work : state.queue) {
      queue.push_back(saved_work_json(work));
    }
    out["queue"] = std::move(queue);
  }
  std::string text = encode(out, 2);
  if (state.acted_on.empty()) return text;
  // The comments acted on in the last hour, the bulk of the file under load,
  // are written directly in the layout of the lines above: building a JSON
  // value per entry made each save cost a millisecond per thousand entries.
  // Ids and times need no escaping.
  text.resize(text.size() - 2);  // the closing "\n}"
  // The text now ends right after the value of "queue", so the comma continues the outer object.
  // This relies on encode ending with exactly a newline and a brace, which holds because the
  // object has members and is indented.
  text += ",\n  \"acted_on_comments\": [";
  // The first entry follows the bracket on a new line and later ones follow a comma, so no comma
  // trails the last entry.
  const char* separator = "\n";
  for (const auto& [id, at] : state.acted_on) {
    text += separator;
    text += "    {\n      \"id\": ";
    text += std::to_string(id);
    text += ",\n      \"at\": \"";
    text += format_rfc3339(at);
    text += "\"\n    }";
    separator = ",\n";
  }
  // Closes the array and puts back the two characters cut off above.
  text += "\n  ]\n}";
  return text;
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
  // Entries are appended in file order, so the queue keeps its order across a restart. A null or
  // missing queue gives nothing to walk.
  for (const auto& element : **queue) {
    auto work = work_from_json(element);
    if (!work) return fail(work.error());
    state.queue.push_back(std::move(*work));
  }
  // encode_state leaves this key out when there are no such comments, so a file without it loads
  // with an empty map.
  auto acted = object->array("acted_on_comments", "dispatcher.actedOnComment");
  if (!acted) return fail(acted.error());
  auto ids = acted_on_from_json(**acted);
  if (!ids) return fail(ids.error());
  state.acted_on = std::move(*ids);
  return state;
}

}  // namespace tolvo
