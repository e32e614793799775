// The records that travel between the relay, the dispatcher and the listeners.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tolvo {

// One event posted to a /wakeup endpoint.
struct wakeupEvent {
  std::string event;
  std::string repo;
  std::int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  std::string branch;
  std::string status;
  std::string matrix_room_id;
  bool matrix_source = false;
  friend bool operator==(const wakeupEvent&, const wakeupEvent&) = default;
};

// Field order, left-out rules applied (issue 0, empty texts, false omitted).
OrderedJson to_json(const wakeupEvent& event);
// Strict reading: an object, case-insensitive keys, wrong types fail.
Result<wakeupEvent> wakeup_event_from_json(const OrderedJson& value);
Result<wakeupEvent> decode_wakeup_event(std::string_view body);

// The body of every call to the relay's /register endpoint.
struct agentRegistration {
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  std::string url;
  friend bool operator==(const agentRegistration&, const agentRegistration&) = default;
};

OrderedJson to_json(const agentRegistration& registration);
Result<agentRegistration> decode_agent_registration(std::string_view body);

// Event words.
namespace event_word {
inline constexpr std::string_view issue_comment = "issue_comment";
inline constexpr std::string_view pull_request_closed = "pull_request_closed";
inline constexpr std::string_view action_run = "action_run";
inline constexpr std::string_view matrix_message = "matrix_message";
inline constexpr std::string_view dispatch = "dispatch";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view broadcast = "broadcast";
}  // namespace event_word

}  // namespace tolvo
