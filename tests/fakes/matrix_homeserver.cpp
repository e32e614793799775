/*
 * Plays a Matrix homeserver for tests from one growing list, entries_: the position "sN" means
 * that the first N entries have been seen. Test calls append messages and invitations through
 * push(), which wakes a held /sync; handle_sync() then renders what lies past the client's
 * position, while handle_messages() reads the same list backwards. Rooms and accounts have to be
 * declared before start(), which registers the routes room by room. Handlers run on the server's
 * threads and share their state with the test calls under mu_.
 */
#include "fakes/matrix_homeserver.hpp"

#include <algorithm>
#include <charconv>

namespace tolvo::fakes {

namespace {

constexpr std::string_view sync_path = "/_matrix/client/v3/sync";
constexpr std::string_view join_prefix = "/_matrix/client/v3/join/";
constexpr std::string_view whoami_path = "/_matrix/client/v3/account/whoami";
constexpr std::string_view rooms_prefix = "/_matrix/client/v3/rooms/";

HttpResponse matrix_error(int status, std::string_view errcode, std::string_view message) {
  Json body = {{"errcode", errcode}, {"error", message}};
  return HttpResponse::json(status, body.dump());
}

// The form a room ID takes as one path segment (written here on its own so
// that a mistake in the client's escaping shows up as a 404).
std::string path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0..15 for bytes from 0x80 up. "!a:fake.test" becomes
  // "%21a:fake.test": '!' is 0x21, and ':' stays as it is.
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The /sync requests received, or answered.
std::size_t syncs(const RecordingServer::Requests& requests, bool answered) {
  // A status of 0 marks a request whose handler has not returned yet; RecordingServer fills it in
  // afterwards.
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
    return r.path == sync_path && (!answered || r.status != 0);
  }));
}

}  // namespace

MatrixHomeserver::MatrixHomeserver(std::string user_id, std::string access_token)
    : user_id_(std::move(user_id)), access_token_(std::move(access_token)) {
  // The key is the whole header value, so check_auth() and caller() need one lookup and no
  // parsing.
  accounts_["Bearer " + access_token_] = user_id_;
}

MatrixHomeserver::~MatrixHomeserver() {
  {
    // The flag is set and the waiters are woken before stop(): a /sync held in hang mode has no
    // time limit of its own and would otherwise keep its connection thread waiting. Setting it
    // under mu_ means a waiter cannot miss it between testing its condition and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop(std::chrono::seconds(5));
}

void MatrixHomeserver::add_room(const std::string& room_id) {
  std::lock_guard lock(mu_);
  // Ignored once started, because start() has already taken its copy of the rooms to register.
  if (!started_) known_rooms_.insert(room_id);
}

void MatrixHomeserver::add_account(const std::string& user_id, const std::string& access_token) {
  std::lock_guard lock(mu_);
  // emplace() keeps an existing entry, so a token already in use stays with its first owner.
  if (!started_) accounts_.emplace("Bearer " + access_token, user_id);
}

Result<void> MatrixHomeserver::start() {
  std::set<std::string> rooms;
  {
    std::lock_guard lock(mu_);
    started_ = true;
    // Copied so that the routes are registered without holding mu_, which the handlers take
    // themselves.
    rooms = known_rooms_;
  }
  server_.handle(std::string(sync_path), [this](const HttpRequest& r) { return answer(r); });
  server_.handle(std::string(whoami_path), [this](const HttpRequest& r) { return answer(r); });
  for (const auto& room : rooms) {
    server_.handle(std::string(join_prefix) + path_segment(room), [this](const HttpRequest& r) { return answer(r); });
    const std::string room_path = std::string(rooms_prefix) + path_segment(room);
    // The lambdas hold their own copy of the room ID, since the local set is gone when start()
    // returns.
    server_.handle(room_path + "/messages", [this, room](const HttpRequest& r) { return handle_messages(r, room); });
    server_.handle_prefix(room_path + "/send/m.room.message/",
                          [this, room](const HttpRequest& r) { return handle_send(r, room); });
  }
  return server_.start();
}

std::string MatrixHomeserver::url() const { return server_.url(); }

void MatrixHomeserver::push(Entry entry) {
  {
    std::lock_guard lock(mu_);
    // Has to read room_id before the move below. After the start an entry still joins the stream,
    // but its room gets no routes.
    if (!started_ && !entry.room_id.empty()) known_rooms_.insert(entry.room_id);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::string MatrixHomeserver::add_message(const std::string& room_id, const std::string& sender,
                                          const std::string& body, const std::string& msgtype) {
  return add_event(room_id, "m.room.message", sender, {{"msgtype", msgtype}, {"body", body}});
}

std::string MatrixHomeserver::add_event(const std::string& room_id, const std::string& type,
                                        const std::string& sender, OrderedJson content) {
  std::size_t number = 0;
  {
    std::lock_guard lock(mu_);
    // The lock covers the counter alone, as push() takes mu_ again and the mutex is not recursive.
    // The first event is "$fake1" with timestamp 1700000000001.
    number = next_event_id_++;
  }
  std::string event_id = "$fake" + std::to_string(number);
  OrderedJson event = {{"content", std::move(content)},
                       {"event_id", event_id},
                       {"origin_server_ts", 1700000000000 + static_cast<std::int64_t>(number)},
                       {"sender", sender},
                       {"type", type}};
  push(Entry{room_id, false, std::move(event)});
  return event_id;
}

void MatrixHomeserver::add_invite(const std::string& room_id, const std::string& inviter) {
  OrderedJson member = {{"content", {{"membership", "invite"}}},
                        {"sender", inviter},
                        {"state_key", user_id_},
                        {"type", "m.room.member"}};
  // An invitation takes a stream position like a message does, but its flag keeps it out of
  // timelines and /messages.
  push(Entry{room_id, true, std::move(member)});
}

void MatrixHomeserver::set_sync_mode(SyncMode mode, int status) {
  {
    std::lock_guard lock(mu_);
    sync_mode_ = mode;
    sync_status_ = status;
  }
  // Lets a /sync held in hang mode test the mode again and go on.
  changed_.notify_all();
}

void MatrixHomeserver::set_token_accepted(bool accepted) {
  std::lock_guard lock(mu_);
  // Checked when a request arrives, so a /sync already being held still gets its answer.
  token_accepted_ = accepted;
}

void MatrixHomeserver::fail_join(const std::string& room_id, int status) {
  std::lock_guard lock(mu_);
  join_failures_[room_id] = status;
}

void MatrixHomeserver::fail_room(const std::string& room_id, int status) {
  std::lock_guard lock(mu_);
  // Applies to /messages and /send for this room; /join has its own table, and /sync goes on
  // delivering the room's events.
  room_failures_[room_id] = status;
}

void MatrixHomeserver::empty_next_batch_once() {
  std::lock_guard lock(mu_);
  empty_next_batch_ = true;
}

void MatrixHomeserver::set_max_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  // A /sync already waiting has worked out its hold, so the new limit counts from the next
  // request.
  max_hold_ = hold;
}

std::set<std::string> MatrixHomeserver::joined_rooms() const {
  std::lock_guard lock(mu_);
  return joined_;
}

// Counts error answers too, not just those with status 200.
std::size_t MatrixHomeserver::sync_answers() const { return syncs(server_.requests(), true); }

bool MatrixHomeserver::wait_for_sync_answers(std::size_t count, std::chrono::milliseconds limit) {
  return server_.wait_until([&](const auto& requests) { return syncs(requests, true) >= count; }, limit);
}

bool MatrixHomeserver::wait_for_sync_requests(std::size_t count, std::chrono::milliseconds limit) {
  return server_.wait_until([&](const auto& requests) { return syncs(requests, false) >= count; }, limit);
}

bool MatrixHomeserver::wait_until_caught_up(std::chrono::milliseconds limit) {
  std::string position;
  {
    std::lock_guard lock(mu_);
    // Fixed at the time of the call: with three entries it waits for since=s3, and events added
    // later are not waited for. The lock is released before waiting because handle_sync() needs it
    // to answer the client.
    position = "s" + std::to_string(entries_.size());
  }
  return server_.wait_until(
      [&](const auto& requests) {
        return std::any_of(requests.begin(), requests.end(), [&](const RecordedRequest& r) {
          return r.path == sync_path && r.query_param("since") == position;
        });
      },
      limit);
}

std::optional<HttpResponse> MatrixHomeserver::check_auth(const HttpRequest& request) const {
  auto header = header_value(request.headers, "Authorization");
  if (!header) return matrix_error(401, "M_MISSING_TOKEN", "Missing access token.");
  std::lock_guard lock(mu_);
  if (!token_accepted_ || !accounts_.contains(*header)) {
    return matrix_error(401, "M_UNKNOWN_TOKEN", "Unrecognised access token.");
  }
  return std::nullopt;
}

// Takes mu_ itself, so it must not be called with the lock held.
std::string MatrixHomeserver::caller(const HttpRequest& request) const {
  auto header = header_value(request.headers, "Authorization");
  std::lock_guard lock(mu_);
  auto account = header ? accounts_.find(*header) : accounts_.end();
  return account == accounts_.end() ? user_id_ : account->second;
}

HttpResponse MatrixHomeserver::answer(const HttpRequest& request) {
  // Authorisation comes before the method checks: a wrong method with a bad token gets 401, not
  // 405.
  if (auto denied = check_auth(request)) return *denied;
  if (request.path == sync_path) return handle_sync(request);
  if (request.path == whoami_path) return handle_whoami(request);
  return handle_join(request);
}

HttpResponse MatrixHomeserver::handle_whoami(const HttpRequest& request) {
  if (request.method != "GET") return matrix_error(405, "M_UNRECOGNIZED", "Unrecognized request");
  OrderedJson body = {{"user_id", caller(request)}, {"device_id", "FAKEDEVICE"}, {"is_guest", false}};
  return HttpResponse::json(200, body.dump());
}

HttpResponse MatrixHomeserver::handle_messages(const HttpRequest& request, const std::string& room_id) {
  if (auto denied = check_auth(request)) return *denied;
  if (request.method != "GET") return matrix_error(405, "M_UNRECOGNIZED", "Unrecognized request");
  long limit = 10;
  if (auto text = query_param(request.query, "limit")) {
    // Empty, non-numeric and out-of-range values are refused, but parsing stops at the first
    // non-digit, so "5x" counts as 5.
    if (std::from_chars(text->data(), text->data() + text->size(), limit).ec != std::errc()) {
      return matrix_error(400, "M_INVALID_PARAM", "limit must be an integer");
    }
  }
  // A missing dir compares unequal as well and is refused.
  if (query_param(request.query, "dir") != "b") return matrix_error(400, "M_INVALID_PARAM", "dir must be b here");
  if (limit <= 0) limit = 10;  // the server's default, as for a missing limit

  std::lock_guard lock(mu_);
  if (auto failure = room_failures_.find(room_id); failure != room_failures_.end()) {
    return matrix_error(failure->second, "M_FORBIDDEN", "You are not in this room.");
  }
  OrderedJson chunk = OrderedJson::array();
  // Newest first, with the limit counting this room's events only: for A1, B1, A2, A3 and limit 2,
  // room A gets A3 and A2.
  for (auto it = entries_.rbegin(); it != entries_.rend() && static_cast<long>(chunk.size()) < limit; ++it) {
    if (!it->invite && it->room_id == room_id) chunk.push_back(it->event);
  }
  OrderedJson body = {{"chunk", std::move(chunk)}, {"start", "t" + std::to_string(entries_.size())}};
  return HttpResponse::json(200, body.dump());
}

HttpResponse MatrixHomeserver::handle_send(const HttpRequest& request, const std::string& room_id) {
  if (auto denied = check_auth(request)) return *denied;
  if (request.method != "PUT") return matrix_error(405, "M_UNRECOGNIZED", "Unrecognized request");
  if (!Json::accept(request.body) || !Json::parse(request.body).is_object()) {
    return matrix_error(400, "M_NOT_JSON", "Content not JSON.");
  }
  {
    // This scope must end before caller() and add_event() run, as both lock mu_.
    std::lock_guard lock(mu_);
    if (auto failure = room_failures_.find(room_id); failure != room_failures_.end()) {
      return matrix_error(failure->second, "M_FORBIDDEN", "You are not in this room.");
    }
  }
  // The message joins the stream like one added by the test, so the sender sees it in its own
  // /sync. Parsing as OrderedJson keeps the client's key order.
  std::string event_id = add_event(room_id, "m.room.message", caller(request), OrderedJson::parse(request.body));
  return HttpResponse::json(200, OrderedJson{{"event_id", event_id}}.dump());
}

HttpResponse MatrixHomeserver::handle_join(const HttpRequest& request) {
  if (request.method != "POST") return matrix_error(405, "M_UNRECOGNIZED", "Unrecognized request");
  if (!Json::accept(request.body) || !Json::parse(request.body).is_object()) {
    return matrix_error(400, "M_NOT_JSON", "Content not JSON.");
  }
  std::lock_guard lock(mu_);
  std::string room;
  // Known rooms are encoded and compared with the raw path, which avoids decoding the request.
  for (const auto& known : known_rooms_) {
    if (std::string(join_prefix) + path_segment(known) == request.path) room = known;
  }
  if (auto failure = join_failures_.find(room); failure != join_failures_.end()) {
    return matrix_error(failure->second, "M_FORBIDDEN", "You are not invited to this room.");
  }
  // From now on sync_body() leaves out invitations to this room.
  joined_.insert(room);
  return HttpResponse::json(200, OrderedJson{{"room_id", room}}.dump());
}

// Call with mu_ held, so that the entries rendered and the next_batch computed from their count
// agree. With entries A1, an invitation to B, and A2, from = 1 yields the invitation and A2, with
// next_batch "s3".
std::string MatrixHomeserver::sync_body(std::size_t from, bool initial, bool empty_batch) const {
  OrderedJson join = OrderedJson::object();
  OrderedJson invite = OrderedJson::object();
  for (std::size_t i = initial ? 0 : from; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (entry.invite) {
      if (joined_.count(entry.room_id)) continue;
      // A later invitation to the same room replaces the earlier one in this answer.
      invite[entry.room_id] = {{"invite_state", {{"events", OrderedJson::array({entry.event})}}}};
      continue;
    }
    // joined_ is not consulted here: a room's messages appear under "join" without a /join call.
    // The lookup creates a null value, which marks the room's first event in this answer.
    OrderedJson& room = join[entry.room_id];
    if (room.is_null()) {
      room = {{"timeline", {{"events", OrderedJson::array()}, {"limited", false},
                            {"prev_batch", "p" + std::to_string(i)}}},
              {"state", {{"events", OrderedJson::array()}}}};
    }
    room["timeline"]["events"].push_back(entry.event);
  }
  OrderedJson rooms = OrderedJson::object();
  // Empty sections are left out, so a sync that timed out carries next_batch alone.
  if (!join.empty()) rooms["join"] = std::move(join);
  if (!invite.empty()) rooms["invite"] = std::move(invite);
  OrderedJson body = {{"next_batch", empty_batch ? std::string() : "s" + std::to_string(entries_.size())}};
  if (!rooms.empty()) body["rooms"] = std::move(rooms);
  return body.dump();
}

HttpResponse MatrixHomeserver::handle_sync(const HttpRequest& request) {
  auto since = query_param(request.query, "since");
  auto timeout_text = query_param(request.query, "timeout");

  std::unique_lock lock(mu_);
  if (request.method != "GET") return matrix_error(405, "M_UNRECOGNIZED", "Unrecognized request");

  std::size_t from = 0;
  if (since) {
    std::string_view digits = *since;
    if (!digits.starts_with("s") ||
        std::from_chars(digits.data() + 1, digits.data() + digits.size(), from).ec != std::errc()) {
      return matrix_error(400, "M_INVALID_PARAM", "Invalid since token");
    }
    // Without the clamp, "s9" against three entries would sleep through the next six events.
    from = std::min(from, entries_.size());
  }
  long long timeout_ms = 0;
  if (timeout_text) {
    // A value that does not parse leaves 0, which means no waiting.
    std::from_chars(timeout_text->data(), timeout_text->data() + timeout_text->size(), timeout_ms);
  }
  // The shorter limit wins and negative values become 0: timeout=30000 with a maximum of 50 ms
  // holds for 50 ms.
  auto hold = std::min(max_hold_, std::chrono::milliseconds(std::max(0LL, timeout_ms)));

  switch (sync_mode_) {
    case SyncMode::error_status:
      return matrix_error(sync_status_, "M_UNKNOWN", "Internal server error");
    case SyncMode::garbage:
      return HttpResponse{200, {{"Content-Type", "application/json"}}, "<html>not json"};
    case SyncMode::hang:
      // Waits without a time limit, until the destructor runs or the mode changes; the wait
      // releases mu_, so test calls can still get in.
      changed_.wait(lock, [&] { return stopping_ || sync_mode_ != SyncMode::hang; });
      if (stopping_) return matrix_error(503, "M_UNKNOWN", "shutting down");
      break;
    case SyncMode::normal:
      break;
  }

  // An incremental sync with nothing new waits for news or the time-out.
  if (since) {
    // The condition is tested before sleeping, so entries already past the client's position are
    // answered at once.
    changed_.wait_for(lock, hold, [&] { return stopping_ || entries_.size() > from; });
  }
  // Consumed after the wait, so a /sync that was already held when the flag was set can be the one
  // to use it. The error and garbage answers return earlier and leave it set.
  bool empty_batch = std::exchange(empty_next_batch_, false);
  return HttpResponse::json(200, sync_body(from, !since, empty_batch));
}

}  // namespace tolvo::fakes
