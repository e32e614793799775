// The command table: every group of `tolvo`, in the order the tree is built.
// The parser in cli/ knows nothing of the commands; each group lives in its own
// folder and is attached here with one line.
#include "commands.hpp"

#include "agent/commands.hpp"
#include "base/version.hpp"
#include "codesearch/commands.hpp"
#include "config/commands.hpp"
#include "dispatcher/commands.hpp"
#include "forge/ci_logs_command.hpp"
#include "forge/commands.hpp"
#include "keycloak/add_user_command.hpp"
#include "matrix/provision_command.hpp"
#include "matrix/room_commands.hpp"

namespace tolvo {
namespace {

using AddGroup = void (*)(cli::Command& root);

// One line per group. Help lists commands alphabetically whatever this order;
// the order matters where a group attaches below another (`workflow` below
// `ci`), so keep it.
constexpr AddGroup command_groups[] = {
    add_agent_commands,
    add_ci_logs_commands,
    add_workflow_commands,
    add_comment_command,
    add_codesearch_commands,
    add_dispatcher_commands,
    add_forgejo_commands,
    add_issue_commands,
    add_keycloak_commands,
    add_matrix_send_command,
    add_matrix_read_command,
    add_matrix_provision_commands,
    add_config_commands,
};

}  // namespace

std::unique_ptr<cli::Command> build_root_command() {
  // No run function: `tolvo` alone shows the list of commands.
  auto root = std::make_unique<cli::Command>("tolvo", "QOXA tolvo monorepo toolkit");
  root->version = tolvo_version;
  for (AddGroup add : command_groups) add(*root);
  return root;
}

}  // namespace tolvo
