/*
 * Sends one text message to a Matrix room or prints a room's recent ones, each with a single HTTP
 * request. Both calls build their URL with rooms_url, add the bearer token and go through
 * body_of_success. Sending then decodes the answer for the event ID; reading hands it to
 * parse_room_messages, walks the events backwards and formats the text messages into one string.
 * Failures are returned before anything is written to the output stream.
 */
#include "matrix/room_messages.hpp"

#include <chrono>
#include <ctime>
#include <ostream>

#include "base/text.hpp"
#include "base/url_escape.hpp"
#include "matrix/sync_client.hpp"  // encode_query

namespace tolvo {
namespace {

constexpr auto room_call_timeout = std::chrono::seconds(15);

// The base loses its trailing slashes because the path begins with one. The room is escaped as a
// single segment, so the slash in "#team/chat:x" becomes %2F and does not split the path.
std::string rooms_url(std::string_view homeserver, std::string_view room_id) {
  while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
  return std::string(homeserver) + "/_matrix/client/v3/rooms/" + escape_path_segment(room_id);
}


std::string clock_time(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  // Division truncates toward zero: -1 ms gives second 0 with remainder -1, and the decrement
  // makes it second -1. For -1000 ms the remainder is 0 and the quotient -1 is already right.
  if (millis % 1000 < 0) --seconds;  // floor, for times before 1970
  auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  // A time whose year does not fit gets a fixed text, so one odd timestamp does not cost the whole
  // listing.
  if (localtime_r(&when, &local) == nullptr) return "00:00:00";
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

HttpClient matrix_room_client() { return HttpClient(room_call_timeout); }

// One event of the wrong shape fails the whole answer. A missing or null chunk gives an empty
// list.
Result<std::vector<matrixMessageEvent>> parse_room_messages(std::string_view body) {
  auto value = decode(body);
  if (!value) return fail(value.error());
  auto top = ObjectReader::of(*value, "matrixMessagesResponse");
  if (!top) return fail(top.error());
  auto chunk = top->array("chunk", "matrixMessageEvent");
  if (!chunk) return fail(chunk.error());
  std::vector<matrixMessageEvent> events;
  events.reserve((*chunk)->size());
  for (const OrderedJson& item : **chunk) {
    auto event = ObjectReader::of(item, "matrixMessageEvent");
    if (!event) return fail(event.error());
    matrixMessageEvent parsed;
    FieldReader read(*event);
    read.text("sender", parsed.sender);
    read.text("type", parsed.type);
    read.integer("origin_server_ts", parsed.origin_server_ts);
    // The three reads above share one reader, so a single check covers them before the event is
    // used.
    if (read.error()) return fail(*read.error());
    if (const OrderedJson* content = event->find("content")) parsed.content = *content;
    events.push_back(std::move(parsed));
  }
  return events;
}

Result<void> matrixSendMessage(const HttpClient& http, std::string_view homeserver, std::string_view token,
                               std::string_view room_id, std::string_view body, std::ostream& out) {
  // Nanoseconds keep two sends in quick succession apart.
  auto txn = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  OrderedJson message;
  message["body"] = std::string(body);
  message["msgtype"] = "m.text";

  ClientRequest request;
  request.method = "PUT";
  // Homeservers use the last path segment to recognise a repeated send, so two messages that
  // shared it would count as one.
  request.url = rooms_url(homeserver, room_id) + "/send/m.room.message/" + std::to_string(txn);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = encode(message);

  auto answer = body_of_success(http, std::move(request), "Matrix");
  if (!answer) return fail(answer.error());
  // The server has accepted the message by now. A failure from here on means that its event ID
  // could not be read, and a retry would carry a new transaction ID and post the text again.
  auto value = decode(*answer);
  if (!value) return fail_wrap("parsing response", value.error());
  auto object = ObjectReader::of(*value, "matrixSendResponse");
  if (!object) return fail_wrap("parsing response", object.error());
  auto event_id = object->text("event_id");
  if (!event_id) return fail_wrap("parsing response", event_id.error());
  out << *event_id << '\n';
  return ok();
}

Result<void> matrixGetMessages(const HttpClient& http, std::string_view homeserver, std::string_view token,
                               std::string_view room_id, int limit, std::ostream& out, bool terminal) {
  ClientRequest request;
  // Direction "b" walks back from the newest event. The limit counts events of every type: of 50
  // events with 10 reactions, at most 40 messages are printed.
  request.url = rooms_url(homeserver, room_id) + "/messages?" +
                encode_query({{"dir", {"b"}}, {"limit", {std::to_string(limit)}}});
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  auto answer = body_of_success(http, std::move(request), "Matrix");
  if (!answer) return fail(answer.error());
  auto events = parse_room_messages(*answer);
  if (!events) return fail_wrap("parsing response", events.error());

  // The server lists newest first; print oldest first, all at once.
  std::string printed;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    // No content is nothing to parse: skipped, as a content of another kind is.
    if (it->type != "m.room.message" || !it->content) continue;
    auto content = ObjectReader::of(*it->content, "matrixMessageContent");
    if (!content) continue;
    // A body of another type drops just this message, but a missing body reads as empty text and
    // still gets its line, as for a redacted message.
    auto body = content->text("body");
    if (!body) continue;
    printed += "[" + clock_time(it->origin_server_ts) + "] ";
    // The sender comes from the server as well, so it gets the same treatment as the body.
    printed += terminal ? terminal_safe(it->sender) : it->sender;
    printed += ": ";
    printed += terminal ? terminal_safe(*body) : *body;
    printed += '\n';
  }
  out << printed;
  return ok();
}

// Judges decoded code points, not bytes. The bytes C2 9B decode to the control U+009B and are
// replaced, while the 9B in C4 9B belongs to a letter and stays. Bytes that do not decode are
// replaced too; the rest is copied with its original bytes.
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedRune r = decode_rune(text, pos);
    bool control = (r.rune < 0x20 && r.rune != '\n' && r.rune != '\t') || r.rune == 0x7f ||
                   (r.rune >= 0x80 && r.rune <= 0x9f);
    if (control || !r.valid) {
      append_utf8(out, U'\uFFFD');
    } else {
      out.append(text.substr(pos, r.width));
    }
    pos += r.width;
  }
  return out;
}

}  // namespace tolvo
