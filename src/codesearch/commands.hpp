// The `codesearch` command group: one file per command, `<name>_command.cpp`,
// holding the declare function that the group's table names.
#pragma once

#include <string>

#include "cli/command.hpp"

namespace tolvo {

void add_codesearch_commands(cli::Command& root);

void declare_repos_command(cli::Command& repos);
void declare_search_command(cli::Command& search);

// The value of the group's --host flag, which its commands share.
const std::string& codesearch_host(const cli::Command& command);

}  // namespace tolvo
