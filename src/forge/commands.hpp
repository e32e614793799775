// The forge commands: `ci` (with `workflow`), `comment` and `issue`.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

// Every forge command, attached to `root`.
void add_forge_commands(cli::Command& root);

// The `ci` group below `root`: the existing one, or a new one. Commands of the
// group (`logs`, `workflow`) attach themselves through it.
cli::Command& add_ci_group(cli::Command& root);

// `workflow` with `list` and `run`, under `ci` when the root has it, else
// under the root.
void add_workflow_commands(cli::Command& root);
void add_comment_command(cli::Command& root);
void add_issue_commands(cli::Command& root);

}  // namespace tolvo
