// A minimal client of the Matrix client-server API (v3): one authenticated
// request helper and the three calls the syncer needs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// Query parameters; each value of a key is sent as its own key=value pair.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct matrixRoomEvent {
  std::string type;
  std::string sender;
  OrderedJson content;  // kept raw; read only for events that pass the type and sender tests
};

struct matrixJoinedRoom {
  std::vector<matrixRoomEvent> events;  // rooms.join.<id>.timeline.events
};

struct matrixSyncResponse {
  std::string next_batch;
  // In the order the server sent them.
  std::vector<std::pair<std::string, matrixJoinedRoom>> join;
  std::vector<std::string> invite;  // room IDs
  // Each invitation as sent, by room ID; read (with matrix_inviter) only when
  // the syncer needs to know who invited.
  std::map<std::string, OrderedJson> invitations;
};

// Who invited `own_user_id` according to an invitation's stripped state: the
// sender of the "m.room.member" event whose state_key is the account and
// whose membership is "invite". Empty when the state names no such event or
// is not of the expected shape.
std::string matrix_inviter(const OrderedJson& invitation, std::string_view own_user_id);

// Reads a /sync body: only the keys above; others are ignored, key names match
// without regard to case, and a value of the wrong type fails.
Result<matrixSyncResponse> parse_sync_response(std::string_view body);

struct matrixSyncClient {
  std::string homeserver;  // base URL with scheme, no trailing slash
  std::string token;       // access token; sent only in the Authorization header
  // Shared by every call; its time limit must exceed the 30-second long-poll.
  std::shared_ptr<const HttpClient> http;

  // The authenticated request every call goes through ("do"): returns the
  // body of a response below 300, otherwise
  // "Matrix <method> <path>: HTTP <status>: <trimmed body>".
  Result<std::string> do_request(std::string_view method, std::string_view path,
                                 const QueryValues& query = {},
                                 const std::optional<std::string>& body = std::nullopt) const;

  // One long-poll (the server may hold it 30 s); `since` empty for the initial
  // sync. A stop request ends the wait at once with an error: the request
  // itself runs on a helper thread and is left to finish within the client's
  // time limit, its answer dropped.
  Result<matrixSyncResponse> sync(std::stop_token stop, std::string_view since) const;

  Result<void> join_room(std::string_view room_id) const;
  Result<std::string> whoami() const;
};

// The homeserver URL that calls are built on: the setting without trailing
// slashes.
std::string homeserver_base(std::string_view url);

// "a=1&b=x+y": keys in byte order, each value its own pair.
std::string encode_query(const QueryValues& query);

}  // namespace tolvo
