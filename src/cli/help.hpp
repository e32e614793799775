// Generated help and usage text.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace tolvo::cli {

// The "Usage:" block and everything after it, ending in a newline.
std::string usage_text(Command& command);
// The long text (or the short one), a blank line, then the usage text.
std::string help_text(Command& command);

// Listed in help and offered by completion: visible, and either runnable or a
// group with such commands.
bool is_available(const Command& command);
bool has_available_children(const Command& command);
// Children in alphabetical order of their names.
std::vector<Command*> sorted_children(const Command& command);

}  // namespace tolvo::cli
