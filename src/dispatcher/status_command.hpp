// `dispatcher status`: what the running dispatcher's slots and queue do, as a
// table for a person or as one JSON object for scripts.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "cli/command.hpp"
#include "model/dispatcher_address.hpp"

namespace tolvo {

struct DispatcherStatusFlags {
  int dispatcher_port = default_dispatcher_port;
  bool json = false;
};

// Asks the dispatcher for /slots and /queue and prints them on `out`.
Result<void> runDispatcherStatus(const DispatcherStatusFlags& flags, std::ostream& out);

// "45s", "12m", "3h05m", "2d04h": how long ago `since` was, at `now`.
std::string format_age(SysTime since, SysTime now);

// The table of the /slots answer `slots` and the /queue answer `queue`; lines
// are kept to `width` columns by cutting the intent.
std::string render_status(const OrderedJson& slots, const OrderedJson& queue, SysTime now,
                          std::size_t width);

}  // namespace tolvo
