/*
 * Talks to a Matrix homeserver for a client that follows its rooms: a long-poll sync, joining a
 * room and asking which user a token belongs to. The three calls share do_request, which adds the
 * token and turns an error status into a failed Result. A sync answer is decoded from the top
 * down, and one bad part rejects it whole. The next_batch of one answer is the since value for the
 * next sync, and the caller has to carry it, as nothing here stores it.
 */
#include "matrix/sync_client.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "base/url_escape.hpp"

namespace tolvo {

namespace {

constexpr std::string_view sync_path = "/_matrix/client/v3/sync";
constexpr std::string_view join_path = "/_matrix/client/v3/join/";
constexpr std::string_view whoami_path = "/_matrix/client/v3/account/whoami";
// Milliseconds the server may hold a sync open.
constexpr std::string_view long_poll_ms = "30000";

// The member `key` of `object` (any letter case), or a null value.
const OrderedJson& member(const ObjectReader& object, std::string_view key) {
  // Static because a reference to it is returned and must stay valid after the call.
  static const OrderedJson null_value;
  const OrderedJson* found = object.find(key);
  return found ? *found : null_value;
}

// Type and sender must be readable as text, but the content is copied as raw JSON of whatever
// kind, null when it is missing.
Result<matrixRoomEvent> event_from(const OrderedJson& value) {
  auto object = ObjectReader::of(value, "matrixRoomEvent");
  if (!object) return fail(object.error());
  matrixRoomEvent event;
  auto type = object->text("type");
  if (!type) return fail(type.error());
  auto sender = object->text("sender");
  if (!sender) return fail(sender.error());
  event.type = std::move(*type);
  event.sender = std::move(*sender);
  event.content = member(*object, "content");
  return event;
}

// The first event that does not decode ends the work, and the error travels up through
// sync_response_from, so the caller gets no partial answer.
Result<matrixJoinedRoom> joined_room_from(const OrderedJson& value) {
  matrixJoinedRoom room;
  auto object = ObjectReader::of(value, "matrixJoinedRoom");
  if (!object) return fail(object.error());
  auto timeline = object->object("timeline", "matrixTimeline");
  if (!timeline) return fail(timeline.error());
  auto events = timeline->array("events", "matrixRoomEvent");
  if (!events) return fail(events.error());
  room.events.reserve((*events)->size());
  for (const auto& item : **events) {
    auto event = event_from(item);
    if (!event) return fail(event.error());
    room.events.push_back(std::move(*event));
  }
  return room;
}

Result<matrixSyncResponse> sync_response_from(const OrderedJson& value) {
  matrixSyncResponse response;
  auto object = ObjectReader::of(value, "matrixSyncResponse");
  if (!object) return fail(object.error());
  auto next_batch = object->text("next_batch");
  if (!next_batch) return fail(next_batch.error());
  response.next_batch = std::move(*next_batch);

  auto rooms = object->object("rooms", "matrixSyncRooms");
  if (!rooms) return fail(rooms.error());
  auto join = rooms->object("join", "map[string]matrixJoinedRoom");
  if (!join) return fail(join.error());
  for (const auto& [room_id, room_value] : join->members().items()) {
    auto room = joined_room_from(room_value);
    if (!room) return fail(room.error());
    response.join.emplace_back(room_id, std::move(*room));
  }
  auto invite = rooms->object("invite", "map[string]json.RawMessage");
  if (!invite) return fail(invite.error());
  for (const auto& [room_id, invitation] : invite->members().items()) {
    // The list and the map name the same rooms. The map keeps each invitation undecoded, in the
    // form matrix_inviter takes.
    response.invite.push_back(room_id);
    response.invitations.insert_or_assign(room_id, invitation);
  }
  return response;
}

// Where a sync request's answer meets the thread waiting for it.
struct PendingAnswer {
  // Guards the answer, which the helper thread writes and the waiting thread reads.
  std::mutex mu;
  // The plain condition_variable has no wait that takes a stop token; this kind does.
  std::condition_variable_any ready;
  // Empty until the request has ended. A failed request also fills it, with an error inside.
  std::optional<Result<std::string>> answer;
};

}  // namespace

// Looks for the membership event that invites this user and returns its sender. An invitation that
// is malformed or holds no such event gives an empty string, not an error, so callers must treat
// empty as unknown.
std::string matrix_inviter(const OrderedJson& invitation, std::string_view own_user_id) {
  auto room = ObjectReader::of(invitation, "matrixInvitedRoom");
  if (!room || !invitation.is_object()) return "";
  const OrderedJson& state = member(*room, "invite_state");
  auto state_object = ObjectReader::of(state, "matrixInviteState");
  // A missing key comes back from member as null, and the kind test makes that count as no
  // inviter.
  if (!state_object || !state.is_object()) return "";
  const OrderedJson& events = member(*state_object, "events");
  if (!events.is_array()) return "";
  for (const auto& item : events) {
    auto event = ObjectReader::of(item, "matrixStrippedEvent");
    // One unreadable entry is passed over, as a later one may still hold the invitation.
    if (!event || !item.is_object()) continue;
    auto type = event->text("type");
    auto state_key = event->text("state_key");
    auto sender = event->text("sender");
    if (!type || !state_key || !sender) continue;
    // The state key names the user whose membership changes, the sender the one who changed it.
    // With state key "@bot:x" and sender "@ann:x", the bot was invited by "@ann:x".
    if (*type != "m.room.member" || *state_key != own_user_id) continue;
    auto content = ObjectReader::of(member(*event, "content"), "matrixMemberContent");
    if (!content) continue;
    auto membership = content->text("membership");
    if (membership && *membership == "invite") return *sender;
  }
  return "";
}

// do_request appends paths that begin with a slash, so "host//" has to become "host" to avoid
// doubled slashes.
std::string homeserver_base(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A key with several values is repeated, once per value, and a key with none adds nothing. For
// example, dir with "b" and limit with "50" give "dir=b&limit=50".
std::string encode_query(const QueryValues& query) {
  std::string out;
  for (const auto& [key, values] : query) {  // std::map: keys in byte order
    for (const auto& value : values) {
      // Works as the test for the first pair because each pair adds at least its "=".
      if (!out.empty()) out += '&';
      out += escape_query_component(key);
      out += '=';
      out += escape_query_component(value);
    }
  }
  return out;
}

Result<matrixSyncResponse> parse_sync_response(std::string_view body) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  return sync_response_from(*value);
}

// Returns the body of a successful answer. The path must already be escaped, since it is appended
// as given; the query is escaped here.
Result<std::string> matrixSyncClient::do_request(std::string_view method, std::string_view path,
                                                 const QueryValues& query,
                                                 const std::optional<std::string>& body) const {
  ClientRequest request;
  request.method = std::string(method);
  request.url = homeserver + std::string(path);
  if (!query.empty()) request.url += "?" + encode_query(query);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }

  // Stands in when no client is set, and is static so that such calls share one instance.
  static const HttpClient no_limit;
  const HttpClient& client = http ? *http : no_limit;
  auto response = client.send(request);
  if (!response) return fail(response.error());
  // A redirect status that gets this far counts as a failure too.
  if (response->status < 300) return std::move(response->body);
  return fail("Matrix " + std::string(method) + " " + std::string(path) + ": " +
              http_status_text(*response, BodyText::trimmed));
}

Result<matrixSyncResponse> matrixSyncClient::sync(std::stop_token stop, std::string_view since) const {
  QueryValues query{{"timeout", {std::string(long_poll_ms)}}};
  // A first sync has no position yet and leaves the parameter out, which makes the server send its
  // current state instead of the changes since a point.
  if (!since.empty()) query["since"] = {std::string(since)};

  std::optional<Result<std::string>> body;
  // A token that cannot be stopped needs no helper thread, so the request runs right here.
  if (!stop.stop_possible()) {
    body.emplace(do_request("GET", sync_path, query));
  } else {
    // The HTTP client cannot abandon a request, so the long-poll runs on a
    // helper thread that owns copies of everything it touches; on a stop
    // request this thread stops waiting and the helper finishes alone within
    // the client's time limit.
    auto pending = std::make_shared<PendingAnswer>();
    // Declared outside the try block because it is joined or detached further down. One of the two
    // must happen once it has started, since destroying a joinable thread ends the program.
    std::thread helper;
    try {
      helper = std::thread([pending, client = *this, query = std::move(query)] {
        auto answer = client.do_request("GET", sync_path, query);
        // Locked after the request, not around it. The waiting thread must take this mutex again
        // to return from its wait, so holding it during the long poll would delay a stop.
        std::lock_guard lock(pending->mu);
        pending->answer.emplace(std::move(answer));
        pending->ready.notify_all();
      });
    } catch (const std::system_error& ex) {
      return fail(std::string("starting sync request: ") + ex.what());
    }
    std::unique_lock lock(pending->mu);
    // The predicate is tested before sleeping, so an answer stored before this line is not missed,
    // and a spurious wake-up does not end the wait.
    pending->ready.wait(lock, stop, [&] { return pending->answer.has_value(); });
    // Asks for the answer, not for the stop request, so an answer that arrives together with a
    // stop is still used.
    if (!pending->answer) {
      lock.unlock();
      helper.detach();
      return fail("sync cancelled");
    }
    body.emplace(std::move(*pending->answer));
    lock.unlock();
    // The helper has stored its answer and released the mutex by now, so the join waits just for
    // the thread to end.
    helper.join();
  }

  // Both branches have filled the optional here; what is left to test is whether the request
  // itself succeeded.
  if (!*body) return fail(body->error());
  auto response = parse_sync_response(body->value());
  if (!response) return fail_wrap("parsing sync response", response.error());
  return response;
}

Result<void> matrixSyncClient::join_room(std::string_view room_id) const {
  // The room ID is escaped into one path segment, and the empty JSON object serves as the request
  // body. The status alone decides the outcome, as the answer's body is not read.
  auto body = do_request("POST", std::string(join_path) + escape_path_segment(room_id), {},
                         std::string("{}"));
  if (!body) return fail(body.error());
  return ok();
}

// Returns the user ID the server ties to this token, which is the form matrix_inviter compares
// with a state key.
Result<std::string> matrixSyncClient::whoami() const {
  auto body = do_request("GET", whoami_path);
  if (!body) return fail(body.error());
  auto value = decode(*body);
  if (!value) return fail(value.error());
  auto object = ObjectReader::of(*value, "whoamiResponse");
  if (!object) return fail(object.error());
  return object->text("user_id");
}

}  // namespace tolvo
