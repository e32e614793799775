// `agent wakeup`: the run function of the slot's long-lived listener.
#pragma once

#include <functional>
#include <string>

#include "agent/listener.hpp"
#include "agent/relay_flags.hpp"
#include "base/error.hpp"
#include "platform/http_server.hpp"
#include "shell/slot.hpp"

namespace tolvo {

// The flags of `agent wakeup` alone (the relay flags are shared).
struct WakeupFlags {
  int port = 19999;
  std::string slot;
  std::string log_file;
  std::string dispatcher_url;
  std::string events;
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

// Everything a running listener is made of, for the steps around serving.
struct WakeupRun {
  const WakeupOptions& options;
  ListenerIdentity identity;
  Listener* listener = nullptr;  // set once the routes are installed
  HttpServer* server = nullptr;  // likewise; shutdown() ends serving
};

// The work around the listener itself: relay registration and its refresh,
// the chat bridge, signal handling and what follows serving. Each is optional.
struct WakeupHooks {
  // After the log file is open, before the server exists. An error ends the
  // run with that error.
  std::function<Result<void>(WakeupRun&)> before_listening;
  // After the routes are installed, before serving. May set the listener's
  // room sink and arrange for server->shutdown().
  std::function<void(WakeupRun&)> before_serving;
  // After serving ends, with its outcome; the returned result is the run's.
  std::function<Result<void>(WakeupRun&, Result<void> served)> after_serving;
};

Result<void> run_wakeup(const WakeupOptions& options, const WakeupHooks& hooks = {});

}  // namespace tolvo
