// `tolvo codesearch`: the code search group and its subcommands.
#pragma once

#include <string>

#include "cli/command.hpp"

namespace tolvo {

void add_codesearch_commands(cli::Command& root);

// Subcommands; `host` is the group's --host value.
void add_repos_command(cli::Command& codesearch, const std::string& host);
void add_search_command(cli::Command& codesearch, const std::string& host);

}  // namespace tolvo
