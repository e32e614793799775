#include "model/records.hpp"

namespace tolvo {
namespace {

// ObjectReader lets null through as an empty object; these records must be
// objects.
Result<ObjectReader> object_of(const OrderedJson& value, std::string_view what) {
  if (value.is_null()) {
    return fail("json: cannot unmarshal null into Go value of type " + std::string(what));
  }
  return ObjectReader::of(value, what);
}

}  // namespace

OrderedJson to_json(const wakeupEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["event"] = event.event;
  out["repo"] = event.repo;
  if (event.issue != 0) out["issue"] = event.issue;
  if (!event.title.empty()) out["title"] = event.title;
  if (!event.user.empty()) out["user"] = event.user;
  if (!event.comment.empty()) out["comment"] = event.comment;
  if (!event.branch.empty()) out["branch"] = event.branch;
  if (!event.status.empty()) out["status"] = event.status;
  if (!event.matrix_room_id.empty()) out["matrix_room_id"] = event.matrix_room_id;
  if (event.matrix_source) out["matrix_source"] = true;
  return out;
}

Result<wakeupEvent> wakeup_event_from_json(const OrderedJson& value) {
  auto object = object_of(value, "wakeupEvent");
  if (!object) return fail(object.error());
  wakeupEvent event;
  FieldReader read(*object);
  read.text("event", event.event);
  read.text("repo", event.repo);
  read.integer("issue", event.issue);
  read.text("title", event.title);
  read.text("user", event.user);
  read.text("comment", event.comment);
  read.text("branch", event.branch);
  read.text("status", event.status);
  read.text("matrix_room_id", event.matrix_room_id);
  read.boolean("matrix_source", event.matrix_source);
  if (read.error()) return fail(*read.error());
  return event;
}

Result<wakeupEvent> decode_wakeup_event(std::string_view body) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  return wakeup_event_from_json(*value);
}

OrderedJson to_json(const agentRegistration& registration) {
  OrderedJson out = OrderedJson::object();
  out["repo"] = registration.repo;
  if (registration.issue != 0) out["issue"] = registration.issue;
  if (!registration.branch.empty()) out["branch"] = registration.branch;
  out["url"] = registration.url;
  return out;
}

Result<agentRegistration> decode_agent_registration(std::string_view body) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  auto object = object_of(*value, "agentRegistration");
  if (!object) return fail(object.error());
  agentRegistration registration;
  FieldReader read(*object);
  read.text("repo", registration.repo);
  read.integer("issue", registration.issue);
  read.text("branch", registration.branch);
  read.text("url", registration.url);
  if (read.error()) return fail(*read.error());
  return registration;
}

}  // namespace tolvo
