// The `agent` command group: one file per command, `<name>_command.cpp`,
// holding the declare function that the group's table names.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

void add_agent_commands(cli::Command& root);

void declare_deregister_command(cli::Command& command);
void declare_done_command(cli::Command& done);
void declare_opened_pr_command(cli::Command& opened_pr);
void declare_register_command(cli::Command& command);
void declare_slot_info_command(cli::Command& slot_info);
void declare_wakeup_command(cli::Command& wakeup);

}  // namespace tolvo
