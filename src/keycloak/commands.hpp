// The `keycloak` command group: one file per command, `<name>_command.cpp`,
// holding the declare function that the group's table names.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

void add_keycloak_commands(cli::Command& root);

void declare_add_user_command(cli::Command& add_user);

}  // namespace tolvo
