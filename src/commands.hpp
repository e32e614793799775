// The whole command tree of the program.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace tolvo {

// `tolvo` with every command group attached; each command declares its flags
// when the parser reaches it.
std::unique_ptr<cli::Command> build_root_command();

}  // namespace tolvo
