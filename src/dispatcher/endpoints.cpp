// The dispatcher's HTTP interface besides /wakeup.
#include "dispatcher/dispatcher.hpp"

#include <cmath>
#include <limits>

namespace tolvo {
namespace {

HttpResponse method_not_allowed() { return HttpResponse::text(405, "method not allowed"); }
HttpResponse empty_ok() { return HttpResponse{200, {}, ""}; }

// A broadcast passes every member through, numbers as double-precision values
// (written by encode() in their shortest form: 1e3 becomes 1000).
Json broadcast_value(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) out[key] = broadcast_value(member);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(broadcast_value(element));
      return out;
    }
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    case OrderedJson::value_t::string:
      return value.get<std::string>();
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    default:
      return nullptr;
  }
}

// The JSON reader takes a bare -0 for the integer 0; written as -0.0 it keeps
// its sign as a double. Only number tokens are touched, never string content.
std::string keep_negative_zero(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               (i == 0 || std::string_view(":[, \t\r\n").find(text[i - 1]) != std::string_view::npos)) {
      // A number's own sign (an exponent's sign follows an "e").
      const char next = i + 2 < text.size() ? text[i + 2] : ' ';
      if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) {
        out += "0.0";
        ++i;
      }
    }
  }
  return out;
}

// {"slot": name, "pr": number}; a wrong type fails.
struct SlotReport {
  std::string slot;
  std::int64_t pr = 0;
};
Result<SlotReport> decode_slot_report(std::string_view body, bool with_pr) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  auto object = ObjectReader::of(*value, "slot report");
  if (!object) return fail(object.error());
  SlotReport report;
  auto slot = object->text("slot");
  if (!slot) return fail(slot.error());
  report.slot = std::move(*slot);
  if (with_pr) {
    auto pr = object->integer("pr");
    if (!pr) return fail(pr.error());
    report.pr = *pr;
  }
  return report;
}

}  // namespace

const std::shared_ptr<const HandlerLane>& forge_and_slot_calls() {
  static const auto lane = std::make_shared<const HandlerLane>(HandlerLane{"forge and slot calls", 16});
  return lane;
}

void Dispatcher::Router(HttpServer& server) {
  // Every route but the health check is for this machine (see guard_server),
  // and every one but /wakeup for the operator; forge events at /wakeup are
  // confirmed with the forge, chat requests checked by HandleWakeup. The
  // relay delivers events to the secret /wakeup that `dispatcher run` adds.
  const RouteOptions own{.body_limit = dispatcher_body_limit, .callers = Callers::the_operator};
  server.handle("/wakeup", [this](const HttpRequest& r) { return HandleWakeup(r); },
                RouteOptions{.body_limit = dispatcher_body_limit, .callers = Callers::this_machine,
                             .lane = forge_and_slot_calls()});
  server.handle("/slot/free", [this](const HttpRequest& r) { return HandleSlotFree(r); }, own);
  server.handle("/slot/opened-pr", [this](const HttpRequest& r) { return HandleSlotOpenedPR(r); },
                own);
  server.handle("/slots", [this](const HttpRequest& r) { return HandleSlots(r); }, own);
  server.handle("/queue", [this](const HttpRequest& r) { return HandleQueue(r); }, own);
  server.handle("/broadcast", [this](const HttpRequest& r) { return HandleBroadcast(r); },
                RouteOptions{.body_limit = dispatcher_body_limit, .callers = Callers::the_operator,
                             .lane = forge_and_slot_calls()});
  server.handle("/status", [this](const HttpRequest& r) { return HandleStatus(r); }, own);
  server.handle("/healthz", [](const HttpRequest&) { return empty_ok(); },
                RouteOptions{.body_limit = dispatcher_body_limit, .quick = true});
}

HttpResponse Dispatcher::HandleSlotFree(const HttpRequest& request) {
  if (request.method != "POST") return method_not_allowed();
  auto report = decode_slot_report(request.body, false);
  if (!report || report->slot.empty()) return HttpResponse::text(400, "slot is required");
  {
    std::unique_lock lock(mu);
    auto it = slots.find(report->slot);
    if (it == slots.end()) return HttpResponse::text(404, "unknown slot");
    Slot& slot = it->second;
    // A message on its way to the slot settles first; one held for the slot
    // is called off: the agent says it is done.
    settled.wait(lock, [&] { return !slot.calling; });
    mark_free(slot.state, FreedBy::done);
    slot.in_flight.reset();
  }
  (void)save();  // logged there; the slot's report is taken either way
  log("dispatcher: slot " + report->slot + " marked free");
  start_drain();
  return empty_ok();
}

HttpResponse Dispatcher::HandleSlotOpenedPR(const HttpRequest& request) {
  if (request.method != "POST") return method_not_allowed();
  auto report = decode_slot_report(request.body, true);
  if (!report || report->slot.empty() || report->pr <= 0)
    return HttpResponse::text(400, "slot and pr are required");
  {
    std::lock_guard lock(mu);
    auto it = slots.find(report->slot);
    if (it == slots.end()) return HttpResponse::text(404, "unknown slot");
    it->second.state.OpenedPR = report->pr;
    it->second.state.OpenedPRAt = Timestamp::now();
  }
  (void)save();  // logged there; the slot's report is taken either way
  log("dispatcher: slot " + report->slot + " recorded opened PR #" + std::to_string(report->pr));
  return empty_ok();
}

HttpResponse Dispatcher::HandleSlots(const HttpRequest& request) {
  if (request.method != "GET") return method_not_allowed();
  std::vector<slotState> copies;
  std::size_t queue_length = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& [name, slot] : slots) copies.push_back(slot.state);
    queue_length = queue.size();
  }
  OrderedJson by_name = OrderedJson::object();
  for (const auto& slot : copies) {
    OrderedJson object = OrderedJson::object();
    // The token stays out: only name and URL of the configuration are shown.
    object["Config"] = OrderedJson{{"Name", slot.Config.Name}, {"URL", slot.Config.URL}};
    append_slot_members(object, persist(slot));
    object["reachable"] = reachable_text(slot.reachable);
    by_name[slot.Config.Name] = std::move(object);
  }
  OrderedJson body = OrderedJson::object();
  body["queue_length"] = queue_length;
  body["slots"] = std::move(by_name);
  return HttpResponse::json(200, encode(body));
}

HttpResponse Dispatcher::HandleQueue(const HttpRequest& request) {
  if (request.method != "GET") return method_not_allowed();
  OrderedJson body = OrderedJson::array();
  for (const auto& work : queue_snapshot()) body.push_back(to_json(work));
  return HttpResponse::json(200, encode(body));
}

HttpResponse Dispatcher::HandleBroadcast(const HttpRequest& request) {
  if (request.method != "POST") return method_not_allowed();
  // A null body is refused like any other non-object: a bare broadcast to
  // every agent is not what a null was meant to send.
  auto value = request.body.find("-0") == std::string::npos
                   ? decode(request.body)
                   : decode(keep_negative_zero(request.body));
  if (!value || !value->is_object()) return HttpResponse::text(400, "invalid JSON");
  Json message = broadcast_value(*value);
  if (!message.contains("event")) message["event"] = event_word::broadcast;
  std::string bytes;
  try {
    bytes = encode(message);
  } catch (const std::exception&) {
    return HttpResponse::text(400, "invalid JSON");
  }

  std::vector<SlotConfig> targets;
  {
    std::lock_guard lock(mu);
    for (Slot* slot : search_order()) targets.push_back(slot->state.Config);
  }
  int sent = 0;
  int failed = 0;
  for (const auto& slot : targets) {
    if (auto posted = postToSlot(slot, bytes); posted) {
      ++sent;
    } else {
      ++failed;
      log("dispatcher: broadcast to slot " + slot.Name + " failed: " + posted.error().message());
    }
  }
  log("dispatcher: broadcast sent=" + std::to_string(sent) + " failed=" + std::to_string(failed));
  return HttpResponse::json(200, encode(Json{{"failed", failed}, {"sent", sent}}));
}

}  // namespace tolvo
