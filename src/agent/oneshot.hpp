// The one-shot agent commands: register, deregister, slot-info, done and
// opened-pr.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/relay_flags.hpp"
#include "base/error.hpp"
#include "cli/command.hpp"
#include "platform/http_client.hpp"

namespace tolvo {

// Adds the five commands to the `agent` group; register and deregister use the
// shared relay flags.
void add_oneshot_commands(cli::Command& agent, RelayFlags& relay_flags);

// POSTs {"slot": slot} to dispatcher_url + "/slot/free". A status of 300 or
// more fails with "HTTP <status>: <body>"; transport errors come back unchanged.
// Used by `agent done` and by the listener on exit.
Result<void> notifyDispatcherDone(std::string_view dispatcher_url, std::string_view slot);
// The same call through `client` (the listener passes one with a time limit).
Result<void> notifyDispatcherDone(const HttpClient& client, std::string_view dispatcher_url,
                                  std::string_view slot);

// Reads one integer the way a formatted scan of a single value does: leading
// white space skipped, an optional sign, a base prefix (0x, 0b, 0o, or a bare
// 0 for octal), underscores between digits; anything after the number is
// ignored. nullopt when no number can be read or it does not fit 64 bits.
std::optional<std::int64_t> scan_integer(std::string_view text);

}  // namespace tolvo
