// `tolvo agent wakeup`: the run function of the slot's long-lived listener.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/relay_flags.hpp"
#include "base/error.hpp"
#include "model/slot.hpp"

namespace tolvo {

// The flags of `agent wakeup` alone (the relay flags are shared).
struct WakeupFlags {
  int port = 19999;
  std::string slot;
  std::string log_file;
  std::string dispatcher_url;
  std::string events;
  std::vector<std::string> trust_networks;
  int memory_budget = 64;   // MiB for unfinished requests
  int pending_budget = 64;  // MiB of events in the pending queue
};

// What the command line said, including which of the detectable flags were
// given explicitly (even to their default values).
struct WakeupOptions {
  RelayFlags relay;
  WakeupFlags flags;
  bool slot_given = false;
  bool port_given = false;
  bool log_file_given = false;
};

// Slot, port and log file path after detection.
struct ListenerIdentity {
  std::string slot;
  int port = 0;
  std::string log_path;  // empty: no log file
  friend bool operator==(const ListenerIdentity&, const ListenerIdentity&) = default;
};

// Fills in what was not given from `detect` (the slot of the working
// directory); a failed detection leaves the flag values.
ListenerIdentity resolve_identity(const WakeupOptions& options,
                                  const std::function<Result<SlotInfo>()>& detect);

// Runs the listener: binds its port, registers its secret URL with the relay
// (retrying while the relay cannot be reached), serves until SIGINT or
// SIGTERM, then deregisters and frees the slot in the dispatcher.
Result<void> run_wakeup(const WakeupOptions& options);

}  // namespace tolvo
