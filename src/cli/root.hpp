// The whole command tree of the program.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace tolvo::cli {

// `tolvo` with every command group attached, in declaration order.
std::unique_ptr<Command> build_root_command();

}  // namespace tolvo::cli
