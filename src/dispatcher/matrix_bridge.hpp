// Chat requests: a "!claude <intent>" message in a Matrix room becomes a
// request to the dispatcher, like a "/claude" comment on an issue.
#pragma once

#include <optional>
#include <string_view>

#include "dispatcher/dispatcher.hpp"
#include "matrix/syncer.hpp"
#include "model/records.hpp"

namespace tolvo {

// The "matrix_message" event of a message, or nullopt when the message (white
// space around it removed) does not begin with "!claude" in any letter case.
std::optional<wakeupEvent> matrix_request(std::string_view room_id, std::string_view sender,
                                          std::string_view body);

// The syncer's message callback: hands each request to `dispatcher` on the
// calling (sync loop) thread. `dispatcher` must outlive the syncer.
MatrixMessageFn matrix_bridge(Dispatcher& dispatcher);

// The syncer's callback for messages of senders it does not allow: each
// "!claude" request among them is logged, with its sender and room, and
// dropped (and noted on `health`, when given); other messages pass unremarked.
MatrixMessageFn matrix_refusal_log(LogFn log, DispatcherHealth* health = nullptr);

}  // namespace tolvo
