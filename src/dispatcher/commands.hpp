// The `dispatcher` command group: one file per command, `<name>_command.cpp`,
// holding the declare function that the group's table names.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

void add_dispatcher_commands(cli::Command& root);

void declare_dispatcher_broadcast_command(cli::Command& broadcast);
void declare_dispatcher_run_command(cli::Command& run);
void declare_dispatcher_status_command(cli::Command& status);

}  // namespace tolvo
