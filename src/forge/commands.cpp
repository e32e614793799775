/*
 * Builds the forge part of the command tree from constant tables. A row holds the usage text, a
 * summary and either a declare function, which sets up flags and the run handler, or a nested
 * table of subcommands. add_forge_commands hands the top table to the root command.
 */
#include "forge/commands.hpp"

namespace tolvo {
namespace {

constexpr cli::CommandSpec workflow_commands[] = {
    {"list", "List all workflows in the repo", declare_ci_workflow_list_command},
    {"run <workflow-file>", "Dispatch a workflow_dispatch event", declare_ci_workflow_run_command},
};

// A group has nullptr in place of a declare function and names its subtable last. That subtable
// must be defined above the table using it.
constexpr cli::CommandSpec ci_commands[] = {
    {"logs", "View Forgejo Actions run/task logs", declare_ci_logs_command},
    {"workflow", "Manage Forgejo Actions workflows", nullptr, workflow_commands},
};

constexpr cli::CommandSpec forgejo_commands[] = {
    {"provision", "Declaratively provision per-slot Forgejo accounts and API tokens",
     declare_forgejo_provision_command},
};

constexpr cli::CommandSpec issue_commands[] = {
    {"view [repo] <issue>", "View a Forgejo issue with its full body", declare_issue_view_command},
};

constexpr cli::CommandSpec forge_groups[] = {
    {"ci", "Interact with Forgejo Actions CI", nullptr, ci_commands},
    {"comment [repo] <issue>", "Post a comment on a Forgejo issue or PR", declare_comment_command},
    {"forgejo", "Manage Forgejo resources (users, tokens, etc.)", nullptr, forgejo_commands},
    {"issue", "Manage Forgejo issues", nullptr, issue_commands},
};

}  // namespace

void add_forge_commands(cli::Command& root) { root.add(forge_groups); }

}  // namespace tolvo
