// The one-shot agent commands: register, deregister, slot-info, done and
// opened-pr.
#pragma once

#include "agent/relay_flags.hpp"
#include "cli/command.hpp"

namespace tolvo {

// Adds the five commands to the `agent` group; register and deregister use the
// shared relay flags.
void add_oneshot_commands(cli::Command& agent, RelayFlags& relay_flags);

}  // namespace tolvo
