// What `agent wakeup` does around its listener: the texts of its relay
// registration, the bridge that brings the slot's chat rooms into the pending
// queue, and the clean-up after serving ends.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/listener.hpp"
#include "agent/relay_flags.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "matrix/syncer.hpp"
#include "model/records.hpp"
#include "model/relay_presence.hpp"
#include "model/wakeup_secret.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// The exit-time notification must not wait forever: a dispatcher that accepts
// and never answers would keep a listener told to stop from ever ending.
inline constexpr std::chrono::seconds dispatcher_notify_time_limit{10};

// The listener's messages: plain lines on standard error.
inline LogFn listener_log() {
  return [](std::string_view message) { log_plain(message); };
}

// The pending-queue entry for one chat message: comment, event, matrix_room_id,
// matrix_source, user, in that order, compact.
std::string chat_event(std::string_view room_id, std::string_view sender, std::string_view text);

// The slot's chat rooms as a source of events: a sync loop that watches only
// the rooms named by /wakeup events and queues each message from someone else.
using ChatBridge = SyncerThread;

// Starts the bridge when the credentials store has a chat token for `slot`;
// nullptr (and nothing said) otherwise. `homeserver` is the base URL (trailing
// slashes are dropped); `cancel` ends the loop. Messages go to `listener`,
// whose /wakeup events add the rooms.
std::unique_ptr<ChatBridge> start_chat_bridge(const std::string& slot, std::string_view homeserver,
                                              Listener& listener, std::stop_source cancel,
                                              LogFn say);

// The listener's registration with the relay, and what it says about it.
RelayPresence::Options listener_presence(const RelayFlags& flags, const DeliveryUrl& delivery, LogFn say);

// After a stop: removes the registration, then frees the slot in the
// dispatcher (when both the slot and the dispatcher URL are known) through
// `notify_client`. Failures are only reported; the stop itself succeeded.
void finish_listening(RelayPresence& relay, const std::string& slot, const std::string& dispatcher_url,
                      const HttpClient& notify_client, const LogFn& say);

}  // namespace tolvo
