// The `dispatcher` command group.
#pragma once

#include "cli/command.hpp"

namespace tolvo {
void add_dispatcher_commands(cli::Command& root);
}
