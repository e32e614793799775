// The `agent` command group: one file per command, `<name>_command.cpp`.
#pragma once

#include "agent/relay_flags.hpp"
#include "cli/command.hpp"

namespace tolvo {

void add_agent_commands(cli::Command& root);

// The commands of the group, in the order they are declared. Those that take
// the relay flags bind them to the group's one storage.
void add_wakeup_command(cli::Command& agent, RelayFlags& relay);
void add_register_command(cli::Command& agent, RelayFlags& relay);
void add_deregister_command(cli::Command& agent, RelayFlags& relay);
void add_slot_info_command(cli::Command& agent);
void add_done_command(cli::Command& agent);
void add_opened_pr_command(cli::Command& agent);

}  // namespace tolvo
