// The `agent` command group.
#pragma once

#include "cli/command.hpp"

namespace tolvo {
void add_agent_commands(cli::Command& root);
}
