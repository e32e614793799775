// The dispatcher's POST /wakeup: any body answers 200 or 400 "invalid JSON"
// and leaves a consistent dispatcher. Slots and Forgejo point at a closed
// loopback port, so every request ends queued or dropped without traffic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dispatcher/dispatcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo;
  DispatcherConfig config;
  config.slots = {{"tolvo-slot-1", "http://127.0.0.1:1", "t"}};
  config.commenter = std::make_shared<HTTPCommenter>("http://127.0.0.1:1", "t",
                                                     std::make_shared<const HttpClient>());
  config.log = [](std::string_view) {};
  Dispatcher dispatcher(config);

  HttpRequest request;
  request.method = "POST";
  request.path = "/wakeup";
  // The route reads at most this much.
  request.body.assign(reinterpret_cast<const char*>(data), std::min(size, dispatcher_body_limit));
  const HttpResponse answer = dispatcher.HandleWakeup(request);
  if (answer.status == 200 ? !answer.body.empty()
                           : answer.status != 400 || answer.body != "invalid JSON\n")
    std::abort();
  dispatcher.wait_idle();
  // Nothing was reachable: no slot can have become busy.
  for (const auto& [name, slot] : dispatcher.slot_snapshot())
    if (slot.Status != "free") std::abort();
  if (dispatcher.queue_snapshot().size() > 1) std::abort();
  return 0;
}
