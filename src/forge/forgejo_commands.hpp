// `tolvo forgejo`: administration of the forge's accounts.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

void add_forgejo_commands(cli::Command& root);

}  // namespace tolvo
