// `dispatcher status`: how the running dispatcher, its slots and its queue
// are, as tables for a person or as one JSON object for scripts.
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
  bool watch = false;
};

// Asks the dispatcher for /status and prints it on `out` (again every 2
// seconds with --watch).
Result<void> run_dispatcher_status(const DispatcherStatusFlags& flags, std::ostream& out);

// "45s", "12m", "3h05m", "2d04h": how long ago `since` was, at `now`.
std::string format_age(SysTime since, SysTime now);

// The /status answer `status` for a person; lines are kept to `width`
// columns (0: no limit) by cutting the last column.
std::string render_status(const OrderedJson& status, SysTime now, std::size_t width);

}  // namespace tolvo
