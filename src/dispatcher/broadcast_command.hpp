// `dispatcher broadcast`: one message to every slot through the local dispatcher.
#pragma once

#include <ostream>
#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "model/dispatcher_address.hpp"

namespace tolvo {

struct DispatcherBroadcastFlags {
  int dispatcher_port = default_dispatcher_port;
  std::string message;
  std::string event;
};

// Posts {"event", "message"} to the dispatcher's /broadcast and prints its
// answer on `out`.
Result<void> run_broadcast(const DispatcherBroadcastFlags& flags, std::ostream& out);

}  // namespace tolvo
