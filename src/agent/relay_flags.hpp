// The relay flags, declared once and bound to the same storage for
// `agent wakeup`, `agent register` and `agent deregister`, and the one-shot
// relay call that register and deregister share.
#pragma once

#include <ostream>
#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace tolvo {

struct RelayFlags {
  std::string relay;
  std::string repo;
  int issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
};

// Adds --relay, --repo, --issue, --branch, --all and --url to `command`, bound
// to `flags`.
void add_relay_flags(cli::Command& command, RelayFlags& flags);

// The words in which register and deregister differ.
struct RelayAction {
  const char* method;
  const char* url_missing;  // the --url error
  const char* failing;      // context of a relay failure
  const char* done;         // first word of the success line
};

// One relay call by hand: checks the flags, sends the registration with
// `action.method` and prints one line on success.
Result<void> run_relay_action(std::ostream& out, const RelayAction& action,
                              const RelayFlags& flags);

}  // namespace tolvo
