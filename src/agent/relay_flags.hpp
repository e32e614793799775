// The relay flags, declared once and bound to the same storage for
// `agent wakeup`, `agent register` and `agent deregister`.
#pragma once

#include <string>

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

}  // namespace tolvo
