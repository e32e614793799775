// Posting to and reading from one Matrix room with single direct calls of the
// client-server API (no sync loop).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// Each room call gets its own client with this overall time limit.
HttpClient matrix_room_client();

struct matrixMessageEvent {
  std::string sender;
  std::string type;
  std::int64_t origin_server_ts = 0;  // milliseconds since the Unix epoch
  std::optional<OrderedJson> content;  // kept raw; read only for room messages; none when missing
};

// Reads a /messages answer: the events of `chunk`, in the server's order.
Result<std::vector<matrixMessageEvent>> parse_room_messages(std::string_view body);

// Sends `body` as an m.text message; prints the new event's ID.
Result<void> matrixSendMessage(const HttpClient& http, std::string_view homeserver, std::string_view token,
                               std::string_view room_id, std::string_view body, std::ostream& out);

// Prints the newest `limit` events' text messages, oldest first, as
// "[HH:MM:SS] sender: body" in local time. With `terminal` set, control
// characters that could drive a terminal are replaced in what is printed.
Result<void> matrixGetMessages(const HttpClient& http, std::string_view homeserver, std::string_view token,
                               std::string_view room_id, int limit, std::ostream& out, bool terminal);

// `text` with C0 controls other than newline and tab, DEL and C1 controls
// replaced by U+FFFD.
std::string terminal_safe(std::string_view text);

}  // namespace tolvo
