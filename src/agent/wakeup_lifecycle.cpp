#include "agent/wakeup_lifecycle.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "agent/dispatcher_client.hpp"
#include "base/json.hpp"
#include "matrix/sync_client.hpp"
#include "model/credentials.hpp"
#include "model/relay.hpp"

namespace tolvo {

Result<void> ListenerRegistration::call(std::string_view method) const {
  return relayCall(method, relay + "/register", registration.repo, registration.issue,
                   registration.branch, registration.url);
}

std::jthread start_registration_refresh(ListenerRegistration registration,
                                        std::chrono::milliseconds period, LogFn say) {
  return std::jthread([registration = std::move(registration), period,
                       say = std::move(say)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mu);
    for (;;) {
      never_notified.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
      if (auto refreshed = registration.call("POST"); refreshed) {
        say("relay registration refreshed");
      } else {
        say("warning: relay re-register failed: " + refreshed.error().message());
      }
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

ChatBridge::~ChatBridge() {
  cancel_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ChatBridge> start_chat_bridge(const std::string& slot, std::string_view homeserver,
                                              Listener& listener, std::stop_source cancel,
                                              LogFn say) {
  auto credentials = loadAllCredentials();
  if (!credentials) return nullptr;
  auto entry = credentials->find(slot);
  if (entry == credentials->end() || entry->second.MatrixToken.empty()) return nullptr;
  const slotCredentials& account = entry->second;

  while (homeserver.ends_with('/')) homeserver.remove_suffix(1);
  auto client = std::make_shared<matrixSyncClient>();
  client->homeserver = std::string(homeserver);
  client->token = account.MatrixToken;
  client->http = std::make_shared<const HttpClient>(std::chrono::seconds(60));

  std::unique_ptr<ChatBridge> bridge(new ChatBridge());
  bridge->cancel_ = std::move(cancel);
  matrixSyncer& syncer = bridge->syncer_;
  syncer.client = std::move(client);
  syncer.mxid = account.MatrixMXID;
  syncer.watchAll = false;
  syncer.logf = say;
  syncer.onMessage = [&listener](const std::string& room_id, const std::string& sender,
                                 const std::string& text) {
    listener.enqueue_chat_event(chat_event(room_id, sender, text));
  };
  bridge->thread_ = std::thread([&syncer, stop = bridge->cancel_.get_token(), say] {
    if (auto ran = syncer.Run(stop); !ran) say("matrix sync exited: " + ran.error().message());
  });
  say("matrix sync started as " + account.MatrixMXID);
  return bridge;
}

void finish_listening(const ListenerRegistration& registration, const std::string& slot,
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
