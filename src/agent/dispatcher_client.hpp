// What the agent commands and the listener send to the local dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/command.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// --slot and --dispatcher-url of `agent done` and `agent opened-pr`.
struct DispatcherFlags {
  std::string slot;
  std::string dispatcher_url;
};

// Declares the two flags on `command`, with storage owned by the command.
DispatcherFlags& add_dispatcher_flags(cli::Command& command);

// --slot, else the slot of the working directory.
Result<std::string> slot_name(const DispatcherFlags& flags);

// POSTs `body` as JSON. Transport failures are errors; any answer, whatever
// its status, is a value.
Result<ClientResponse> post_to_dispatcher(const HttpClient& client, std::string url,
                                          const OrderedJson& body);

// A status of 300 or more fails with "HTTP <status>: <body>".
Result<void> require_success(const ClientResponse& response);

// POSTs {"slot": slot} to dispatcher_url + "/slot/free". A status of 300 or
// more fails with "HTTP <status>: <body>"; transport errors come back unchanged.
// Used by `agent done` and by the listener on exit.
Result<void> notifyDispatcherDone(std::string_view dispatcher_url, std::string_view slot);
// The same call through `client` (the listener passes one with a time limit).
Result<void> notifyDispatcherDone(const HttpClient& client, std::string_view dispatcher_url,
                                  std::string_view slot);

}  // namespace tolvo
