/*
 * Recognises chat requests and passes them on or reports them. Both callbacks put a message
 * through matrix_request, so allowed and refused senders are held to the same idea of what a
 * request is; one then hands the event to the dispatcher, the other only logs it.
 */
#include "dispatcher/matrix_bridge.hpp"

#include <string>

#include "base/text.hpp"

namespace tolvo {

std::optional<wakeupEvent> matrix_request(std::string_view room_id, std::string_view sender,
                                          std::string_view body) {
  static constexpr std::string_view prefix = "!claude";
  const std::string text = trim(body);
  if (text.size() < prefix.size() || !equal_fold(std::string_view(text).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  // No space is required after the prefix: "!claudefix" gives the intent "fix". The second trim
  // removes the gap in "!claude  go".
  std::string intent = trim(std::string_view(text).substr(prefix.size()));
  if (intent.empty()) intent = no_specific_instructions;

  wakeupEvent event;
  event.event = event_word::matrix_message;
  event.title = "Matrix message from " + std::string(sender);
  event.user = sender;
  event.comment = std::move(intent);
  event.matrix_room_id = room_id;
  event.matrix_source = true;
  return event;
}

MatrixMessageFn matrix_bridge(Dispatcher& dispatcher) {
  return [&dispatcher](const std::string& room_id, const std::string& sender, const std::string& body) {
    if (auto event = matrix_request(room_id, sender, body))
      (void)dispatcher.handleMatrixMessage(*event);  // a failed save is logged there
  };
}

MatrixMessageFn matrix_refusal_log(LogFn log, DispatcherHealth* health) {
  // The closure owns `log` but only points to `health`, which must therefore live as long as the
  // callback when it is given.
  return [log = std::move(log), health](const std::string& room_id, const std::string& sender,
                                const std::string& body) {
    if (matrix_request(room_id, sender, body)) {
      log("dispatcher: ignoring !claude from " + quote(sender) + " in room " + quote(room_id) +
          ": sender not allowed (see --matrix-allow)");
      if (health) health->refused("Matrix user " + quote(sender), "sender not allowed (see --matrix-allow)");
    }
  };
}

}  // namespace tolvo
