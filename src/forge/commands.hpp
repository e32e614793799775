// The forge commands: `ci` (with `workflow`), `comment`, `forgejo` and
// `issue`. `tolvo X Y` lives in `X_Y_command.cpp`, with the declare function
// that the folder's table names.
#pragma once

#include "cli/command.hpp"

namespace tolvo {

void add_forge_commands(cli::Command& root);

void declare_ci_logs_command(cli::Command& logs);
void declare_ci_workflow_list_command(cli::Command& list);
void declare_ci_workflow_run_command(cli::Command& run);
void declare_comment_command(cli::Command& comment);
void declare_forgejo_provision_command(cli::Command& provision);
void declare_issue_view_command(cli::Command& view);

}  // namespace tolvo
