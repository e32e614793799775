// `tolvo config`: the settings in force and where they come from.
#pragma once

#include <ostream>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "config/configuration.hpp"

namespace tolvo {

void add_config_commands(cli::Command& root);

namespace config {
// Prints every setting of `configuration` with its value (secrets masked) and
// its origin, then the files read; fails after printing when a value is bad.
Result<void> show(const Configuration& configuration, std::ostream& out);
}  // namespace config

}  // namespace tolvo
