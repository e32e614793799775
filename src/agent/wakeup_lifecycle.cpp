#include "agent/wakeup_lifecycle.hpp"

#include <utility>

#include "agent/dispatcher_client.hpp"
#include "base/json.hpp"
#include "matrix/sync_client.hpp"
#include "model/credentials.hpp"
#include "model/relay.hpp"

namespace tolvo {

std::jthread start_registration_refresh(RelayRegistration registration,
                                        std::chrono::milliseconds period, LogFn say) {
  return start_relay_refresh(std::move(registration), period,
                             [say = std::move(say)](const Result<void>& refreshed) {
                               if (refreshed) {
                                 say("relay registration refreshed");
                               } else {
                                 say("warning: relay re-register failed: " +
                                     refreshed.error().message());
                               }
                             });
}

std::string chat_event(std::string_view room_id, std::string_view sender, std::string_view text) {
  OrderedJson event = OrderedJson::object();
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
  const slotCredentials& account = entry->second;

  MatrixSyncLoop::Options options;
  options.homeserver = std::string(homeserver);
  options.token = account.MatrixToken;
  options.mxid = account.MatrixMXID;
  options.watch_all = false;
  options.on_message = [&listener](const std::string& room_id, const std::string& sender,
                                   const std::string& text) {
    listener.enqueue_chat_event(chat_event(room_id, sender, text));
  };
  options.log = say;
  auto bridge = std::make_unique<ChatBridge>(
      std::move(options), std::move(cancel),
      [say](const Error& error) { say("matrix sync exited: " + error.message()); });
  say("matrix sync started as " + account.MatrixMXID);
  return bridge;
}

void finish_listening(const RelayRegistration& registration, const std::string& slot,
                      const std::string& dispatcher_url, const HttpClient& notify_client, LogFn say) {
  if (auto removed = registration.call("DELETE"); removed) {
    say("deregistered");
  } else {
    say("warning: deregister failed: " + removed.error().message());
  }
  if (slot.empty() || dispatcher_url.empty()) return;
  if (auto notified = notifyDispatcherDone(notify_client, dispatcher_url, slot); notified) {
    say("notified dispatcher: slot=" + slot + " free");
  } else {
    say("warning: dispatcher notify failed: " + notified.error().message());
  }
}

}  // namespace tolvo
