/*
 * Builds what surrounds a listener: its relay registration with the texts it logs, the bridge that
 * queues chat messages, and the steps after serving ends. Chat flows from the bridge's sync loop
 * through chat_event() into the listener's queue. Failures here are logged or leave the bridge
 * out; none is returned to the caller.
 */
#include "agent/wakeup_lifecycle.hpp"

#include <utility>

#include "agent/dispatcher_client.hpp"
#include "base/json.hpp"
#include "matrix/sync_client.hpp"
#include "model/credentials.hpp"

namespace tolvo {

// The failure texts end in a colon and a space because the reason is appended to them, as in
// "warning: deregister failed: relay returned HTTP 500: gone".
RelayPresence::Options listener_presence(const RelayFlags& flags, const DeliveryUrl& delivery, LogFn say) {
  // --all is never sent: without an issue or a branch the registration is the
  // repository wildcard.
  return relay_presence_options(
      flags.relay, {flags.repo, flags.issue, flags.branch, ""}, delivery,
      {.registered = "registered: relay=" + flags.relay + " repo=" + flags.repo + " url=" + delivery.url,
       .refreshed = "relay registration refreshed",
       .register_failed = "warning: registering with relay: ",
       .refresh_failed = "warning: relay re-register failed: ",
       .retired = "removed the old plain registration: url=" + delivery.retire.value_or(""),
       .retire_failed = "warning: removing the old plain registration failed: ",
       .stale_removed = "removed the registration an earlier run left behind",
       .stale_remove_failed = "warning: removing the registration an earlier run left behind failed: ",
       .deregistered = "deregistered",
       .deregister_failed = "warning: deregister failed: "},
      std::move(say));
}

std::string chat_event(std::string_view room_id, std::string_view sender, std::string_view text) {
  OrderedJson event = OrderedJson::object();
  // OrderedJson writes keys in the order they were first assigned, so these lines fix the order in
  // the queue entry.
  event["comment"] = std::string(text);
  event["event"] = "matrix_message";
  event["matrix_room_id"] = std::string(room_id);
  event["matrix_source"] = true;
  event["user"] = std::string(sender);
  return encode(event);
}

std::unique_ptr<ChatBridge> start_chat_bridge(const std::string& slot, std::string_view homeserver,
                                              Listener& listener, std::stop_source cancel,
                                              LogFn say) {
  auto credentials = loadAllCredentials();
  if (!credentials) return nullptr;
  auto entry = credentials->find(slot);
  if (entry == credentials->end() || entry->second.MatrixToken.empty()) return nullptr;
  // Points into `credentials`, which therefore has to live until the last message below is built.
  const slotCredentials& account = entry->second;

  SyncerThread::Options options;
  options.homeserver = std::string(homeserver);
  options.token = account.MatrixToken;
  options.mxid = account.MatrixMXID;
  options.watch_all = false;
  // The listener is captured by reference, so it must outlive the bridge.
  options.on_message = [&listener](const std::string& room_id, const std::string& sender,
                                   const std::string& text) {
    listener.enqueue_chat_event(chat_event(room_id, sender, text));
  };
  // Copied, not moved: the exit callback and the message below still need `say`.
  options.log = say;
  auto bridge = std::make_unique<ChatBridge>(
      std::move(options), std::move(cancel),
      [say](const Error& error) { say("matrix sync exited: " + error.message()); });
  say("matrix sync started as " + account.MatrixMXID);
  return bridge;
}

void finish_listening(RelayPresence& relay, const std::string& slot, const std::string& dispatcher_url,
                      const HttpClient& notify_client, const LogFn& say) {
  // Withdrawing comes first and its outcome is not tested here, so a relay that refuses does not
  // keep the slot from being freed.
  relay.withdraw();
  if (slot.empty() || dispatcher_url.empty()) return;
  if (auto notified = notifyDispatcherDone(notify_client, dispatcher_url, slot); notified) {
    say("notified dispatcher: slot=" + slot + " free");
  } else {
    say("warning: dispatcher notify failed: " + notified.error().message());
  }
}

}  // namespace tolvo
